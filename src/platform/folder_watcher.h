// Change notification for folders: a watcher is given directories one at a
// time (never recursively) and reports what happens to the entries directly
// inside them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "util/context.h"
#include "util/error.h"

namespace lodestash::platform {

// Operation bits of a WatchEvent; one event may carry several.
enum WatchOp : uint32_t {
  kWatchCreate = 1u << 0,  // an entry appeared (also a folder made inside)
  kWatchWrite = 1u << 1,   // a file was written to or closed after writing
  kWatchRemove = 1u << 2,  // an entry was removed (or the watched folder went)
  kWatchRename = 1u << 3,  // an entry was renamed: moved in or moved out
  kWatchChmod = 1u << 4,   // permissions, owner or times changed
  // The kernel's event queue overflowed and events were dropped: anything
  // under any watched folder may have changed. `path` is empty. A consumer
  // that mirrors the folders must rescan them all.
  kWatchOverflow = 1u << 5,
};

struct WatchEvent {
  std::filesystem::path path;  // the watched folder joined with the entry name
  uint32_t ops = 0;            // WatchOp bits
};

// Returned by Next once the watcher is closed: the event stream has ended.
inline const util::Error ErrWatcherClosed = util::Error::New("watcher closed");

// What Next delivers: an event, or an error the watcher met while reading
// (the watcher goes on after an error unless it is ErrWatcherClosed).
using WatchNotice = std::variant<WatchEvent, util::Error>;

// Thread-safety: Add and Close may be called from any thread, also while
// another thread waits in Next. Next must be called from one thread at a time.
class FolderWatcher {
 public:
  // Fails when the OS refuses a new watcher (for example the per-user limit
  // of inotify instances).
  static util::Result<std::unique_ptr<FolderWatcher>> Create();

  ~FolderWatcher();  // closes
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

  // Starts watching the entries directly inside `dir` (not its sub-folders).
  // Fails when `dir` is not a readable folder, when the per-user watch limit
  // is reached, or after Close. Adding a folder twice is harmless.
  util::Status Add(const std::filesystem::path& dir);

  // Waits for the next notice. Returns the context's error when `ctx` ends
  // first (the watcher stays usable), ErrWatcherClosed once Close was called
  // (also waking a Next that is waiting). Events are delivered in the order
  // the kernel reported them; a burst may be delivered one by one.
  util::Result<WatchNotice> Next(const util::Context& ctx);

  // Ends the streams; idempotent.
  void Close();

 private:
  struct Impl;
  explicit FolderWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace lodestash::platform
