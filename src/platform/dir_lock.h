// An exclusive lock on a directory, held by one process at a time: the lock
// of a box's data directory, so that a second process running the same box
// refuses to start instead of writing the first one's state files under it.
#pragma once

#include <filesystem>
#include <memory>

#include "util/error.h"

namespace lodestash::platform {

// Set in the error of LockDir when another process holds the lock.
inline const util::Error ErrDirLocked = util::Error::New("directory is locked by another process");

// Holds the lock until destroyed. The lock is the kernel's, tied to the open
// directory: it goes with the process however the process ends, and leaves
// no file behind. Not copyable.
class DirLock {
 public:
  ~DirLock();
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;

 private:
  friend util::Result<std::unique_ptr<DirLock>> LockDir(const std::filesystem::path& dir);
  explicit DirLock(int fd) : fd_(fd) {}
  int fd_;
};

// Takes the lock on an existing directory without waiting. Errors: ErrDirLocked
// (in the chain) when another process holds it; the open error otherwise.
util::Result<std::unique_ptr<DirLock>> LockDir(const std::filesystem::path& dir);

}  // namespace lodestash::platform
