// The handler side of the server: answers the requests of one connection
// whose head the poller has read, then gives the connection back (kept
// alive) or closes it.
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
  int fd = c->fd;
  detail::PollStream stream(fd);
  stream.tls = c->tls.get();
  int readMs = msOf(opts_.readTimeout);
  // Holds what followed the head (the start of the body, a pipelined
  // request) and what the parser has not taken yet; never a whole body.
  boost::beast::flat_buffer buf(opts_.maxHeaderBytes + (64u << 10));
  auto room = buf.prepare(c->head.size());
  std::memcpy(room.data(), c->head.data(), c->head.size());
  buf.commit(c->head.size());
  c->head.clear();

  if (c->headError) {
    if (c->headError == bhttp::error::header_limit ||
        c->headError == bhttp::error::buffer_overflow) {
      writeSimple(stream, 431, "431 Request Header Fields Too Large");
    } else {
      writeSimple(stream, 400, "400 Bad Request");
    }
    return closeConn(std::move(c), true);
  }
  std::unique_ptr<detail::RequestParser> parser = std::move(c->parser);

  Request req;
  fillHead(req, *parser, c->remote);
  if (req.rawPath.empty() || req.rawPath[0] != '/' || !Unescape(req.rawPath, false, req.path)) {
    writeSimple(stream, 400, "400 Bad Request");
    return closeConn(std::move(c), true);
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
  if (!keep) return closeConn(std::move(c), !body.Done());
  // Kept alive: what arrived beyond this request goes back with the
  // connection, and the poller reads the next head.
  c->head.assign(static_cast<const char*>(buf.data().data()), buf.size());
  giveBack(std::move(c));
}

}  // namespace lodestash::http
