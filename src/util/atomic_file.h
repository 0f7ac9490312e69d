// Whole-file reads and crash-safe replacement of state files.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "util/bytes.h"
#include "util/error.h"

namespace lodestash::util {

// Replaces `path` with `data`: writes "<path>.tmp" (mode `mode`), flushes it
// to disk, renames it over `path` and flushes the folder, so that after a
// crash the file holds either the old or the new content, never a mix. On any
// failure the old file is left as it was and the temporary file is removed.
// Errors name the failing step and keep the system error (IsErrno).
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data,
                       mode_t mode = 0600);
inline Status WriteFileAtomic(const std::filesystem::path& path, ByteView data,
                              mode_t mode = 0600) {
  return WriteFileAtomic(path, AsString(data), mode);
}

// Publishes `data` as `path` without ever replacing an existing file: the
// bytes go to "<path>.tmp", are flushed, and are then hard-linked to `path`,
// so a crash leaves either no file or a complete one. When `path` already
// exists the error keeps EEXIST (IsErrno) and the existing file is untouched.
Status CreateFileAtomic(const std::filesystem::path& path, ByteView data, mode_t mode = 0600);

// The building blocks of the two above, for callers that name their steps in
// their own errors: writes `path` (created or truncated, mode `mode`) and
// flushes its data to disk, removing it again on failure; and flushes a
// folder so that a rename or link in it survives a crash (file systems that
// cannot sync a folder are accepted).
Status WriteSyncedFile(const std::filesystem::path& path, ByteView data, mode_t mode = 0600);
Status SyncDir(const std::filesystem::path& dir);

// The whole content of a file. Errors are "open <path>: <reason>" or
// "read <path>: <reason>" and keep the system error, so a missing file is
// recognised with IsErrno(err, ENOENT). A file longer than `maxBytes` is not
// read into memory: "read <path>: file is larger than <maxBytes> bytes".
Result<std::string> ReadFile(const std::filesystem::path& path,
                             size_t maxBytes = static_cast<size_t>(-1));

// Writes all of data to fd, retrying short writes and EINTR; the error keeps
// errno (IsErrno).
Status WriteAll(int fd, ByteView data);

// Creates a folder and its missing parents with `mode` (existing folders are
// left as they are). Errors are "mkdir <path>: <reason>" with the system error.
Status MakeDirs(const std::filesystem::path& path, mode_t mode = 0700);

}  // namespace lodestash::util
