#include "http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <thread>

#include "http/conn_body.h"
#include "http/conn_writer.h"
#include "http/hangup_watcher.h"
#include "http/poll_stream.h"

namespace lodestash::http {

namespace bhttp = boost::beast::http;

namespace {

// The server and connection this thread serves, if it is a connection
// thread: Shutdown called from a handler must not wait for itself.
struct ServingConn {
  const Server* server = nullptr;
  int fd = -1;
};
thread_local ServingConn tlsServing;

int msOf(util::Duration d) {
  if (d.count() <= 0) return -1;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(d).count());
}

std::string peerAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof(host));
    return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof(host));
  return fmt::format("{}:{}", host, ntohs(a->sin_port));
}

void fillHead(Request& r, const detail::RequestParser& parser, const std::string& remote) {
  const auto& msg = parser.get();
  r.method = std::string(msg.method_string());
  r.target = std::string(msg.target());
  r.version = static_cast<int>(msg.version());
  auto q = r.target.find('?');
  r.rawPath = r.target.substr(0, q);
  r.rawQuery = q == std::string::npos ? "" : r.target.substr(q + 1);
  for (const auto& f : msg) {
    r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  r.remoteAddr = remote;
  if (parser.is_done()) {
    r.contentLength = 0;
  } else if (auto n = parser.content_length()) {
    r.contentLength = *n;
  } else {
    r.contentLength.reset();  // chunked
  }
}

// A fixed plain-text answer for requests that never reach the handler; the
// connection closes after it.
void writeSimple(detail::PollStream& stream, int status, std::string_view text) {
  std::string body = std::string(text) + "\n";
  std::string msg = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\nDate: {}\r\nConnection: close\r\n"
      "Content-Length: {}\r\n\r\n{}",
      status, std::string_view(bhttp::obsolete_reason(static_cast<bhttp::status>(status))),
      detail::HttpDate(), body.size(), body);
  stream.timeoutMs = [] { return 1000; };
  stream.wakeFd = [] { return -1; };
  boost::system::error_code ec;
  boost::asio::write(stream, boost::asio::buffer(msg), ec);
}

bool quietEnd(const boost::system::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == boost::asio::error::eof ||
         ec == boost::asio::error::timed_out || ec == boost::asio::error::connection_reset ||
         ec == boost::asio::error::operation_aborted;
}

}  // namespace

Server::Server(Handler handler, ServerOptions opts)
    : handler_(std::move(handler)),
      opts_(std::move(opts)),
      life_(util::WithCancel(util::Context::Background())),
      watcher_(std::make_unique<detail::HangupWatcher>()) {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Server::~Server() {
  (void)Shutdown(std::chrono::seconds(5));
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return conns_.empty(); });
  }
  watcher_.reset();
  life_.second();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

util::Status Server::Serve(Listener listener) {
  int lfd = listener.fd();
  while (!shuttingDown()) {
    pollfd fds[2] = {{lfd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return util::SysError("accept", errno);
    }
    if (fds[1].revents & POLLIN) break;
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {  // out of descriptors: back off briefly
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      return util::SysError("accept", errno);
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    {
      std::unique_lock lk(mu_);
      if (static_cast<int>(conns_.size()) >= opts_.maxConnections) {
        // Full: free the slots of kept-alive connections waiting for nothing.
        for (auto& [cfd, idle] : conns_) {
          if (idle) ::shutdown(cfd, SHUT_RDWR);
        }
        cv_.wait(lk, [&] {
          return static_cast<int>(conns_.size()) < opts_.maxConnections || shuttingDown();
        });
      }
      if (shuttingDown()) {
        ::close(fd);
        break;
      }
      conns_[fd] = false;
    }
    std::thread([this, fd] { serveConn(fd); }).detach();
  }
  // The listener closes here; wait until Shutdown has drained the connections
  // so no handler outlives Serve's caller.
  listener = Listener();
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return conns_.empty(); });
  return ErrServerClosed;
}

void Server::waitConnsDone(std::unique_lock<std::mutex>& lk) {
  int own = tlsServing.server == this ? tlsServing.fd : -1;
  cv_.wait(lk, [&] { return conns_.empty() || (conns_.size() == 1 && conns_.count(own)); });
}

util::Status Server::Shutdown(util::Duration timeout) {
  if (shutting_.exchange(true)) {
    std::unique_lock lk(mu_);
    waitConnsDone(lk);
    return util::Ok();
  }
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof(one));
  std::unique_lock lk(mu_);
  cv_.notify_all();
  for (auto& [fd, idle] : conns_) {
    if (idle) ::shutdown(fd, SHUT_RDWR);
  }
  int own = tlsServing.server == this ? tlsServing.fd : -1;
  auto done = [&] { return conns_.empty() || (conns_.size() == 1 && conns_.count(own)); };
  if (cv_.wait_for(lk, timeout, done)) return util::Ok();
  // Out of patience: end every handler's context, then cut the connections
  // (a handler blocked on its socket wakes with an error).
  lk.unlock();
  life_.second();
  lk.lock();
  for (auto& [fd, idle] : conns_) {
    if (fd != own) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.wait(lk, done);
  return util::ErrDeadlineExceeded;
}

void Server::setIdle(int fd, bool idle) {
  std::lock_guard lk(mu_);
  conns_[fd] = idle;
  if (idle && shuttingDown()) ::shutdown(fd, SHUT_RDWR);
}

void Server::connDone(int fd) {
  std::lock_guard lk(mu_);
  conns_.erase(fd);
  ::close(fd);
  cv_.notify_all();
}

void Server::serveConn(int fd) {
  tlsServing = ServingConn{this, fd};
  std::string remote = peerAddress(fd);
  bool linger = false;  // closing with unread input: let the client read the answer first
  detail::PollStream stream(fd);
  int readMs = msOf(opts_.readTimeout);
  int headerMs = msOf(opts_.headerTimeout);
  // Holds the head being read (bounded by the header limit) and what the
  // parser has not taken yet; never a whole body.
  boost::beast::flat_buffer buf(opts_.maxHeaderBytes + (64u << 10));
  for (;;) {
    // Between requests the connection is idle: shutdown may close it.
    if (buf.size() == 0) {
      setIdle(fd, true);
      pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      int rc;
      do {
        rc = ::poll(fds, 2, msOf(opts_.idleTimeout));
      } while (rc < 0 && errno == EINTR);
      if (rc <= 0 || (fds[1].revents & POLLIN) || !(fds[0].revents & (POLLIN | POLLHUP))) break;
    }
    {
      std::lock_guard lk(mu_);
      if (shuttingDown()) break;
      conns_[fd] = false;
    }

    // The head must arrive whole within the header timeout, counted from
    // its first byte (which is there now).
    auto headDeadline = util::Clock::now() + opts_.headerTimeout;
    stream.wakeFd = [] { return -1; };
    stream.timeoutMs = [&] {
      if (headerMs < 0) return readMs;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(headDeadline - util::Clock::now());
      int l = static_cast<int>(std::max<int64_t>(0, left.count()));
      return readMs < 0 ? l : std::min(l, readMs);
    };
    detail::RequestParser parser;
    parser.header_limit(static_cast<uint32_t>(opts_.maxHeaderBytes));
    parser.body_limit(boost::none);  // handlers bound what they read
    boost::system::error_code ec;
    bhttp::read_header(stream, buf, parser, ec);
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      writeSimple(stream, 431, "431 Request Header Fields Too Large");
      linger = true;
      break;
    }
    if (ec) {
      if (!quietEnd(ec)) {
        writeSimple(stream, 400, "400 Bad Request");
        linger = true;
      }
      break;
    }

    Request req;
    fillHead(req, parser, remote);
    if (req.rawPath.empty() || req.rawPath[0] != '/' || !Unescape(req.rawPath, false, req.path)) {
      writeSimple(stream, 400, "400 Bad Request");
      linger = true;
      break;
    }

    auto [ctx, cancel] = util::WithCancel(life_.first);
    uint64_t watchId = 0;
    detail::ConnBodyOptions bodyOpts;
    bodyOpts.readTimeoutMs = readMs;
    bodyOpts.expectContinue = req.version >= 11 && EqualFold(req.Header("Expect"), "100-continue");
    bodyOpts.onComplete = [&] { watcher_->ArmAfterBody(watchId); };
    detail::ConnBody body(stream, buf, parser, bodyOpts);
    watchId = watcher_->Add(fd, body.Done(), cancel);
    req.body = &body;

    detail::ConnWriterOptions wopts;
    wopts.head = req.method == "HEAD";
    wopts.version = req.version;
    wopts.keepAlive = parser.get().keep_alive();
    wopts.writeTimeoutMs = msOf(opts_.writeTimeout);
    wopts.serverClosing = [this] { return shuttingDown(); };
    detail::ConnWriter w(stream, body, ctx, life_.first, cancel, wopts);
    try {
      handler_(ctx, w, req);
    } catch (const std::exception&) {
      // A handler fault answers 500 instead of taking the process down.
      w.Fail();
    }
    bool keep = w.Finish();
    watcher_->Remove(watchId);
    cancel();
    if (!keep) {
      linger = !body.Done();
      break;
    }
  }
  ::shutdown(fd, SHUT_WR);
  if (linger) {
    // Closing with unread input would reset the connection and could destroy
    // the answer before the client reads it. Discard what still arrives for
    // a short while instead (nothing is kept).
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    char sink[16384];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      if (::recv(fd, sink, sizeof(sink), 0) <= 0) break;
    }
  }
  tlsServing = ServingConn{};
  connDone(fd);
}

}  // namespace lodestash::http
