/*
 * Opens the directory, takes a non-blocking exclusive flock on that descriptor, and passes the
 * descriptor to a DirLock that owns it.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/dir_lock.h"

namespace lodestash::platform {

DirLock::~DirLock() { ::close(fd_); }  // closing the last descriptor drops the lock

util::Result<std::unique_ptr<DirLock>> LockDir(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return util::SysError("open " + dir.string(), errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, since close may overwrite errno.
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return ErrDirLocked;
    return util::SysError("lock " + dir.string(), err);
  }
  // make_unique cannot reach the private constructor; LockDir can, as a friend.
  return std::unique_ptr<DirLock>(new DirLock(fd));
}

}  // namespace lodestash::platform
