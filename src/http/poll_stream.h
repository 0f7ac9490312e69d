// Internal: a blocking byte stream over a socket descriptor that Beast's sync
// read and write algorithms can drive. Every wait goes through poll() so that a
// read can end on a timeout or on a wake descriptor (a context ending, the
// server shutting down) instead of blocking forever. Reads and writes are
// tried first and wait only when the socket has nothing (or no room), so a
// wake descriptor ends waits, not transfers that can proceed at once: callers
// check their context between calls. With a TLS session the bytes go through
// it (the waits are the same: for whichever way the session needs).
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "http/tls.h"

namespace lodestash::http::detail {

// The error category of a failed TLS session; the session's LastError()
// holds the details.
inline const boost::system::error_category& tlsCategory() {
  struct Category : boost::system::error_category {
    const char* name() const noexcept override { return "tls"; }
    std::string message(int) const override { return "tls failure"; }
  };
  static const Category c;
  return c;
}

class PollStream {
 public:
  using executor_type = void;  // never used: only the sync algorithms run here

  explicit PollStream(int fd) : fd_(fd) {}

  // Milliseconds to wait for data or room before failing with timed_out
  // (-1 waits forever); computed before every wait.
  std::function<int()> timeoutMs = [] { return -1; };
  // Descriptor that, once readable, aborts waits (-1 for none).
  std::function<int()> wakeFd = [] { return -1; };
  // The TLS session over the socket, if any (not owned).
  TlsSession* tls = nullptr;

  int fd() const { return fd_; }

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    auto it = boost::asio::buffer_sequence_begin(buffers);
    auto end = boost::asio::buffer_sequence_end(buffers);
    for (; it != end; ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() == 0) continue;
      if (tls) return tlsRead(b, ec);
      // Tries first and polls only when nothing is there: a busy stream
      // then costs one system call per read, not two.
      for (;;) {
        ssize_t n = ::recv(fd_, b.data(), b.size(), MSG_DONTWAIT);
        if (n > 0) {
          ec = {};
          return static_cast<size_t>(n);
        }
        if (n == 0) {
          ec = boost::asio::error::eof;
          return 0;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          ec = boost::system::error_code(errno, boost::system::system_category());
          return 0;
        }
        if (!wait(POLLIN, ec)) return 0;
      }
    }
    ec = {};
    return 0;
  }

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Sends from up to kMaxIov buffers in one call, so a chunk header, its
  // data and its trailing CRLF leave in one segment.
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    if (tls) return tlsWrite(buffers, ec);
    static constexpr int kMaxIov = 8;
    iovec iov[kMaxIov];
    int n = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers),
              end = boost::asio::buffer_sequence_end(buffers);
         it != end && n < kMaxIov; ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      iov[n].iov_base = const_cast<void*>(b.data());
      iov[n].iov_len = b.size();
      ++n;
    }
    ec = {};
    if (n == 0) return 0;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(n);
    for (;;) {
      // Never blocks inside the call, so every wait is the poll below, which
      // ends with the timeout and the wake descriptor.
      ssize_t sent = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent >= 0) return static_cast<size_t>(sent);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = boost::system::error_code(errno, boost::system::system_category());
        return 0;
      }
      if (!wait(POLLOUT, ec)) return 0;
    }
  }

  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers) {
    boost::system::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  size_t tlsRead(boost::asio::mutable_buffer b, boost::system::error_code& ec) {
    for (;;) {
      long n = tls->Read(b.data(), b.size());
      if (n > 0) {
        ec = {};
        return static_cast<size_t>(n);
      }
      if (n == 0) {
        ec = boost::asio::error::eof;
        return 0;
      }
      if (n == -2) {
        ec = boost::system::error_code(1, tlsCategory());
        return 0;
      }
      if (!wait(tls->Want() == TlsWant::kWrite ? POLLOUT : POLLIN, ec)) return 0;
    }
  }

  // Small pieces (a chunk's size line, its data, its CRLF) are gathered into
  // one record; a large one goes on its own.
  template <class ConstBuffers>
  size_t tlsWrite(const ConstBuffers& buffers, boost::system::error_code& ec) {
    static constexpr size_t kGather = 16384;
    char gathered[kGather];
    const char* data = nullptr;
    size_t len = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers),
              end = boost::asio::buffer_sequence_end(buffers);
         it != end; ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      if (len == 0 && b.size() >= kGather) {
        data = static_cast<const char*>(b.data());
        len = b.size();
        break;
      }
      size_t take = std::min(b.size(), kGather - len);
      std::memcpy(gathered + len, b.data(), take);
      len += take;
      data = gathered;
      if (len == kGather) break;
    }
    ec = {};
    if (len == 0) return 0;
    for (;;) {
      long n = tls->Write(data, len);
      if (n > 0) return static_cast<size_t>(n);
      if (n == -2) {
        ec = boost::system::error_code(1, tlsCategory());
        return 0;
      }
      if (!wait(tls->Want() == TlsWant::kRead ? POLLIN : POLLOUT, ec)) return 0;
    }
  }

  bool wait(short events, boost::system::error_code& ec) {
    for (;;) {
      pollfd fds[2] = {{fd_, events, 0}, {wakeFd(), POLLIN, 0}};
      int nfds = fds[1].fd >= 0 ? 2 : 1;
      int rc = ::poll(fds, nfds, timeoutMs());
      if (rc < 0) {
        if (errno == EINTR) continue;
        ec = boost::system::error_code(errno, boost::system::system_category());
        return false;
      }
      if (rc == 0) {
        ec = boost::asio::error::timed_out;
        return false;
      }
      if (nfds == 2 && (fds[1].revents & POLLIN)) {
        ec = boost::asio::error::operation_aborted;
        return false;
      }
      return true;  // ready, or an error/hang-up the next call will report
    }
  }
  int fd_;
};

}  // namespace lodestash::http::detail
