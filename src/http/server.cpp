#include "http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <ctime>
#include <thread>

#include "http/poll_stream.h"

namespace lodestash::http {

namespace bhttp = boost::beast::http;

namespace {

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

std::string httpDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Collects the handler's answer; sent once the handler returns.
class BufferedWriter : public ResponseWriter {
 public:
  void SetHeader(std::string_view name, std::string value) override {
    if (wroteHeader_) return;
    for (auto& [k, v] : headers_) {
      if (EqualFold(k, name)) {
        v = std::move(value);
        return;
      }
    }
    headers_.emplace_back(std::string(name), std::move(value));
  }
  std::string GetHeader(std::string_view name) const override {
    for (const auto& [k, v] : headers_) {
      if (EqualFold(k, name)) return v;
    }
    return {};
  }
  void WriteHeader(int status) override {
    if (wroteHeader_) return;
    wroteHeader_ = true;
    status_ = status;
  }
  void Write(std::string_view data) override {
    WriteHeader(200);
    body_.append(data);
  }

  int status_ = 200;
  bool wroteHeader_ = false;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
};

template <class Parser>
void fillHead(Request& r, const Parser& parser, const std::string& remote) {
  const auto& msg = parser.get();
  r.method = std::string(msg.method_string());
  r.target = std::string(msg.target());
  auto q = r.target.find('?');
  r.rawPath = r.target.substr(0, q);
  r.rawQuery = q == std::string::npos ? "" : r.target.substr(q + 1);
  for (const auto& f : msg) {
    r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  r.remoteAddr = remote;
}

bool sendResponse(detail::PollStream& stream, const BufferedWriter& w, bool keepAlive) {
  bhttp::response<bhttp::string_body> res;
  res.version(11);
  res.result(static_cast<unsigned>(w.status_));
  for (const auto& [k, v] : w.headers_) res.set(k, v);
  if (!w.GetHeader("Date").size()) res.set(bhttp::field::date, httpDate());
  if (w.body_.size() && w.GetHeader("Content-Type").empty()) {
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  }
  res.body() = w.body_;
  res.keep_alive(keepAlive);
  res.prepare_payload();
  boost::system::error_code ec;
  bhttp::write(stream, res, ec);
  return !ec;
}

void writeSimple(detail::PollStream& stream, int status, std::string_view text) {
  BufferedWriter w;
  WritePlainError(w, status, text);
  sendResponse(stream, w, false);
}

}  // namespace

Server::Server(Handler handler, ServerOptions opts)
    : handler_(std::move(handler)), opts_(std::move(opts)) {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (!opts_.onBodyTooLarge) {
    opts_.onBodyTooLarge = [](ResponseWriter& w, Request&) {
      WritePlainError(w, 413, "http: request body too large");
    };
  }
}

Server::~Server() {
  (void)Shutdown(std::chrono::seconds(5));
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return conns_.empty(); });
  lk.unlock();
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

util::Status Server::Shutdown(util::Duration timeout) {
  if (shutting_.exchange(true)) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return conns_.empty(); });
    return util::Ok();
  }
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof(one));
  std::unique_lock lk(mu_);
  cv_.notify_all();
  for (auto& [fd, idle] : conns_) {
    if (idle) ::shutdown(fd, SHUT_RDWR);
  }
  if (cv_.wait_for(lk, timeout, [&] { return conns_.empty(); })) return util::Ok();
  for (auto& [fd, idle] : conns_) ::shutdown(fd, SHUT_RDWR);
  cv_.wait(lk, [&] { return conns_.empty(); });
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
  std::string remote = peerAddress(fd);
  bool linger = false;  // answered early: let the client read it before closing
  detail::PollStream stream(fd);
  int readMs = msOf(opts_.readTimeout);
  stream.timeoutMs = [readMs] { return readMs; };
  boost::beast::flat_buffer buf;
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

    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<uint32_t>(opts_.maxHeaderBytes));
    parser.body_limit(opts_.maxBodyBytes);
    boost::system::error_code ec;
    bhttp::read_header(stream, buf, parser, ec);
    if (ec == bhttp::error::header_limit) {
      writeSimple(stream, 431, "431 Request Header Fields Too Large");
      break;
    }
    bool tooLarge = ec == bhttp::error::body_limit;
    if (ec && !tooLarge) {
      if (ec != bhttp::error::end_of_stream && ec != boost::asio::error::eof &&
          ec != boost::asio::error::timed_out && ec != boost::asio::error::connection_reset) {
        writeSimple(stream, 400, "400 Bad Request");
      }
      break;
    }
    auto len = parser.content_length();
    if (len && *len > opts_.maxBodyBytes) tooLarge = true;

    Request req;
    fillHead(req, parser, remote);
    BufferedWriter w;
    if (tooLarge) {
      // Answer without reading the body, then drop the connection: whatever
      // the client still sends is never buffered.
      opts_.onBodyTooLarge(w, req);
      sendResponse(stream, w, false);
      linger = true;
      break;
    }
    if (req.rawPath.empty() || req.rawPath[0] != '/' || !Unescape(req.rawPath, false, req.path)) {
      writeSimple(stream, 400, "400 Bad Request");
      break;
    }
    if (!parser.is_done()) {
      if (EqualFold(req.Header("Expect"), "100-continue")) {
        bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, 11};
        bhttp::write(stream, cont, ec);
        if (ec) break;
      }
      bhttp::read(stream, buf, parser, ec);
      if (ec == bhttp::error::body_limit) {
        opts_.onBodyTooLarge(w, req);
        sendResponse(stream, w, false);
        linger = true;
        break;
      }
      if (ec) {
        if (ec != boost::asio::error::timed_out && ec != boost::asio::error::eof &&
            ec != bhttp::error::partial_message) {
          writeSimple(stream, 400, "400 Bad Request");
        }
        break;
      }
    }
    req.body = std::move(parser.get().body());
    bool keepAlive = parser.get().keep_alive();
    try {
      handler_(w, req);
    } catch (const std::exception&) {
      // A handler fault answers 500 instead of taking the process down.
      w = BufferedWriter();
      WritePlainError(w, 500, "500 Internal Server Error");
      keepAlive = false;
    }
    if (shuttingDown()) keepAlive = false;
    if (!sendResponse(stream, w, keepAlive) || !keepAlive) break;
  }
  ::shutdown(fd, SHUT_WR);
  if (linger) {
    // Closing with unread input would reset the connection and could destroy
    // the answer before the client reads it. Discard what still arrives for
    // a short while instead (nothing is kept).
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    char sink[16384];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      if (::recv(fd, sink, sizeof(sink), 0) <= 0) break;
    }
  }
  connDone(fd);
}

}  // namespace lodestash::http
