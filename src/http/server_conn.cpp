// The handler side of the server: answers the requests of one connection
// whose head the poller has read, then gives the connection back (kept
// alive) or closes it.
#include <poll.h>

#include <boost/asio/write.hpp>
#include <cstring>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "http/conn_body.h"
#include "http/conn_poller.h"
#include "http/conn_writer.h"
#include "http/hangup_watcher.h"
#include "http/poll_stream.h"
#include "http/server.h"

namespace lodestash::http {

namespace bhttp = boost::beast::http;

namespace {

// How long a handler thread waits for the next request of a kept-alive
// connection before handing it back to the poller: long enough for a client
// that sends its requests back to back, short enough that an idle client
// holds no thread.
constexpr int kKeepAliveGraceMs = 2;

int msOf(util::Duration d) {
  if (d.count() <= 0) return -1;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(d).count());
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

}  // namespace

void Server::serveConn(std::unique_ptr<detail::ServerConn> c) {
  for (;;) {
    bool linger = false;
    bool keep = false;
    try {
      keep = answer(*c, linger);
    } catch (const std::exception&) {
      // Nothing a client sends may take the process down: its connection
      // closes instead.
      keep = false;
    }
    if (!keep) return closeConn(std::move(c), linger);
    if (!nextRequestHere(*c)) return giveBack(std::move(c));
  }
}

bool Server::nextRequestHere(detail::ServerConn& c) {
  c.parser.reset();
  c.headError = {};
  if (shuttingDown()) return false;
  // Bytes of pipelined requests are taken first; more is read only when
  // none are left, so what is held stays within one read.
  if (c.head.empty()) {
    if (!(c.tls && c.tls->Pending())) {
      pollfd p{c.fd, POLLIN, 0};
      int rc;
      do {
        rc = ::poll(&p, 1, kKeepAliveGraceMs);
      } while (rc < 0 && errno == EINTR);
      if (rc <= 0) return false;
    }
    char buf[16384];
    long n = detail::ReadSome(c, buf, sizeof(buf));
    if (n <= 0) return false;  // gone, or nothing yet: the poller sees to it
    c.head.append(buf, static_cast<size_t>(n));
  }
  size_t taken = 0;
  return detail::TakeHead(c, opts_.maxHeaderBytes, taken);
}

bool Server::answer(detail::ServerConn& c, bool& linger) {
  int fd = c.fd;
  detail::PollStream stream(fd);
  stream.tls = c.tls.get();
  int readMs = msOf(opts_.readTimeout);
  // Holds what followed the head (the start of the body, a pipelined
  // request) and what the parser has not taken yet; never a whole body.
  boost::beast::flat_buffer buf(opts_.maxHeaderBytes + (64u << 10));
  auto room = buf.prepare(c.head.size());
  std::memcpy(room.data(), c.head.data(), c.head.size());
  buf.commit(c.head.size());
  c.head.clear();

  if (c.headError) {
    if (c.headError == bhttp::error::header_limit || c.headError == bhttp::error::buffer_overflow) {
      writeSimple(stream, 431, "431 Request Header Fields Too Large");
    } else {
      writeSimple(stream, 400, "400 Bad Request");
    }
    linger = true;
    return false;
  }
  std::unique_ptr<detail::RequestParser> parser = std::move(c.parser);

  Request req;
  fillHead(req, *parser, c.remote);
  if (req.rawPath.empty() || req.rawPath[0] != '/' || !Unescape(req.rawPath, false, req.path)) {
    writeSimple(stream, 400, "400 Bad Request");
    linger = true;
    return false;
  }

  auto [ctx, cancel] = util::WithCancel(life_.first);
  uint64_t watchId = 0;
  detail::ConnBodyOptions bodyOpts;
  bodyOpts.readTimeoutMs = readMs;
  bodyOpts.expectContinue = req.version >= 11 && EqualFold(req.Header("Expect"), "100-continue");
  bodyOpts.onComplete = [&] { watcher_->ArmAfterBody(watchId); };
  detail::ConnBody body(stream, buf, *parser, bodyOpts);
  watchId = watcher_->Add(fd, body.Done(), cancel);
  req.body = &body;

  detail::ConnWriterOptions wopts;
  wopts.head = req.method == "HEAD";
  wopts.version = req.version;
  wopts.keepAlive = parser->get().keep_alive();
  wopts.writeTimeoutMs = msOf(opts_.writeTimeout);
  wopts.serverClosing = [this] { return shuttingDown(); };
  detail::ConnWriter w(stream, body, ctx, life_.first, cancel, wopts);
  setServing(fd);
  try {
    handler_(ctx, w, req);
  } catch (const std::exception&) {
    // A handler fault answers 500 instead of taking the process down.
    w.Fail();
  }
  bool keep = w.Finish();
  setServing(-1);
  watcher_->Remove(watchId);
  cancel();
  if (!keep) {
    linger = !body.Done();
    return false;
  }
  // Kept alive: what arrived beyond this request stays with the connection.
  c.head.assign(static_cast<const char*>(buf.data().data()), buf.size());
  return true;
}

}  // namespace lodestash::http
