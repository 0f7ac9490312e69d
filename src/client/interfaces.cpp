/*
 * Feeds uploads from memory or a descriptor and writes downloads to one; a source's end is ErrEOF,
 * not a zero count.
 */
#include "client/interfaces.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/atomic_file.h"

namespace lodestash::client {

util::Result<size_t> MemorySource::Read(std::span<uint8_t> buf) {
  // Tested before the end, so an empty buffer yields 0 even after the last byte.
  if (buf.empty()) return size_t{0};
  if (pos_ >= data_.size()) return ErrEOF;
  size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

util::Result<size_t> FdSource::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return ErrEOF;
    // EINTR retries the read; other errors end it.
    if (errno != EINTR) return util::SysError("read", errno);
  }
}

util::Status FdSink::Write(ByteView data) { return util::WriteAll(fd_, data); }

}  // namespace lodestash::client
