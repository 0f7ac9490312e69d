/*
 * Collects bytes in an exclusively created temporary file and puts it in the target's place with
 * one rename. Create hands over an open descriptor, Write appends through it, and Commit ends the
 * writer's life. The flag done_ ties these together: once set, Write and Commit refuse to run and
 * abandon no longer unlinks.
 */
#include "util/atomic_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include <fmt/format.h>

#include "util/atomic_file.h"

namespace lodestash::util {

Result<std::unique_ptr<AtomicFileWriter>> AtomicFileWriter::Create(
    const std::filesystem::path& target, mode_t mode) {
  const std::filesystem::path dir = target.parent_path();
  std::random_device rd;
  std::filesystem::path tmp;
  int fd = -1;
  // O_EXCL with a random name: never reuses or follows a file someone else put there.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    tmp = dir / fmt::format(".{}.{:08x}.part", target.filename().string(), rd());
    do {
      fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    // Only a name collision earns another random name; other errors end the loop with errno intact
    // for the report.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return SysError("create " + tmp.string(), errno);
  // The umask must not widen or narrow what the caller asked for.
  if (::fchmod(fd, mode) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return SysError("chmod " + tmp.string(), err);
  }
  return std::unique_ptr<AtomicFileWriter>(new AtomicFileWriter(target, tmp, fd));
}

AtomicFileWriter::~AtomicFileWriter() { abandon(); }

// Can run repeatedly: after a failed Commit has called it, the destructor finds fd_ at -1 and
// done_ set, and does nothing.
void AtomicFileWriter::abandon() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!done_) ::unlink(tmp_.c_str());
  done_ = true;
}

Status AtomicFileWriter::Write(ByteView data) {
  if (done_) return Error::New("write " + tmp_.string() + ": already finished");
  if (auto st = WriteAll(fd_, data); !st) {
    return Error::Wrap(st.error(), "write " + tmp_.string());
  }
  return Ok();
}

Status AtomicFileWriter::Commit() {
  if (done_) return Error::New("commit " + target_.string() + ": already finished");
  auto fail = [&](Error err) -> Status {
    abandon();
    return err;
  };
  if (::fdatasync(fd_) != 0) return fail(SysError("sync " + tmp_.string(), errno));
  int rc = ::close(fd_);
  // Cleared before rc is tested, so that abandon does not close the same number twice.
  fd_ = -1;
  if (rc != 0) return fail(SysError("close " + tmp_.string(), errno));
  if (::rename(tmp_.c_str(), target_.c_str()) != 0) {
    return fail(SysError("rename " + tmp_.string() + " to " + target_.string(), errno));
  }
  // The temporary name is gone after the rename, so the destructor must not unlink it.
  done_ = true;
  return SyncDir(target_.parent_path());
}

}  // namespace lodestash::util
