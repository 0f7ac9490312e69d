/*
 * Wraps POSIX file calls so that each failure comes back as a Status or Result naming the step and
 * keeping its errno. Both atomic functions take one path: WriteSyncedFile fills and flushes a
 * sibling with ".tmp" appended, a rename or link publishes it, and SyncDir flushes the folder
 * entry. The flush must come before publishing, or a crash could leave the final name on
 * incomplete data. ReadFile and MakeDirs stand apart from that path and share only the error
 * helper and, for reading, the open helper.
 */
#include "util/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace lodestash::util {
namespace {

Error pathError(std::string_view op, const std::filesystem::path& p, int code) {
  return SysError(std::string(op) + " " + p.string(), code);
}

// Returns -1 with errno from the last attempt, so callers must use errno before making another
// system call. O_CLOEXEC keeps the descriptor out of programs started by exec.
int retryOpen(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

Status writeAll(int fd, std::string_view data, const std::filesystem::path& p) {
  Status st = WriteAll(fd, AsBytes(data));
  if (!st) return Error::Wrap(st.error(), "write " + p.string());
  return Ok();
}

}  // namespace

Status WriteAll(int fd, ByteView data) {
  // A short write drops only the accepted prefix: if 4 of 10 bytes are taken, the next pass offers
  // the other 6. Empty data makes no system call.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(errno);
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return Ok();
}

Status SyncDir(const std::filesystem::path& dir) {
  // The parent of a bare name such as "state.json" is an empty path, which open would reject, so
  // the current folder stands in.
  int fd = retryOpen(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return pathError("open", dir, errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  // Some file systems cannot sync a folder; the rename itself has happened.
  if (rc != 0 && err != EINVAL && err != ENOTSUP) return pathError("sync", dir, err);
  return Ok();
}

Status WriteSyncedFile(const std::filesystem::path& path, ByteView data, mode_t mode) {
  int fd = retryOpen(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) return pathError("open", path, errno);
  // The argument, and with it errno, is evaluated before this body runs, so close and unlink
  // cannot overwrite the reported cause.
  auto fail = [&](Error err) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlink(path.c_str());
    return err;
  };
  // A leftover file keeps its old mode through O_TRUNC.
  if (::fchmod(fd, mode) != 0) return fail(pathError("chmod", path, errno));
  if (auto st = writeAll(fd, AsString(data), path); !st) return fail(st.error());
  if (::fdatasync(fd) != 0) return fail(pathError("sync", path, errno));
  int rc = ::close(fd);
  // The number may already belong to another thread's file, so fail must not close it again.
  fd = -1;
  if (rc != 0) return fail(pathError("close", path, errno));
  return Ok();
}

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  LS_TRY_STATUS(WriteSyncedFile(tmp, AsBytes(data), mode));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return SysError("rename " + tmp.string() + " " + path.string(), err);
  }
  return SyncDir(path.parent_path());
}

Status CreateFileAtomic(const std::filesystem::path& path, ByteView data, mode_t mode) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  LS_TRY_STATUS(WriteSyncedFile(tmp, data, mode));
  // link fails when the name exists, where rename would replace it.
  int rc = ::link(tmp.c_str(), path.c_str());
  int err = errno;
  ::unlink(tmp.c_str());
  if (rc != 0) return SysError("link " + tmp.string() + " " + path.string(), err);
  return SyncDir(path.parent_path());
}

Result<std::string> ReadFile(const std::filesystem::path& path, size_t maxBytes) {
  int fd = retryOpen(path.c_str(), O_RDONLY);
  if (fd < 0) return pathError("open", path, errno);
  std::string out;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // The size is only a hint, as the file may change meanwhile; the loop below still reads until
    // end of file.
    out.reserve(std::min(static_cast<size_t>(st.st_size), maxBytes));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return pathError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Tested after the append, so out may exceed the limit by up to one buffer before the error.
    // With a limit of 10, a 10-byte file passes and an 11-byte one fails.
    if (out.size() > maxBytes) {
      ::close(fd);
      return Errorf("read {}: file is larger than {} bytes", path.string(), maxBytes);
    }
  }
  ::close(fd);
  return out;
}

Status MakeDirs(const std::filesystem::path& path, mode_t mode) {
  if (path.empty()) return Ok();
  std::filesystem::path current;
  for (const auto& part : path) {
    current /= part;
    // The root needs no creating, and a trailing slash yields an empty last part: "a/b/" splits
    // into "a", "b" and "".
    if (part == "/" || part.empty()) continue;
    struct stat st{};
    if (::stat(current.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      // The stat succeeded, so errno holds no cause and ENOTDIR is supplied by hand.
      return pathError("mkdir", current, ENOTDIR);
    }
    // Another process may create it between the two calls.
    if (::mkdir(current.c_str(), mode) != 0 && errno != EEXIST) {
      return pathError("mkdir", current, errno);
    }
  }
  return Ok();
}

}  // namespace lodestash::util
