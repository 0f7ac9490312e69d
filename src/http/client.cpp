/*
 * Performs HTTP and HTTPS requests over a fresh connection each and follows redirects for GET and
 * HEAD. Do loops over the hops, and roundTrip handles one of them: it parses the URL, dials, does
 * the TLS handshake if needed, writes the request and reads the answer into a string or a sink.
 * The waits for connecting and for the handshake poll the socket together with the context's wake
 * descriptor, so cancelling ends them early. Do adds the method and URL to errors from below.
 */
#include "http/client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "http/poll_stream.h"
#include "http/request.h"
#include "http/tls.h"

namespace lodestash::http {

namespace bhttp = boost::beast::http;

// The first match wins. A missing header and an empty one both give an empty string, so callers
// can't tell them apart.
std::string ClientResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

namespace {

// Go names the method with only its first letter in upper case in errors.
std::string goMethod(const std::string& m) {
  std::string out;
  for (size_t i = 0; i < m.size(); ++i) {
    char c = m[i];
    // The first letter is kept and later capitals are lowered, so "GET" becomes "Get".
    out += (i > 0 && c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

// Closes its descriptor when it goes out of scope. To hand one on, copy the number and set the
// source to -1, as dial does; a plain copy of the struct would close it twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A poll can time out just before the context itself reports an error, so a missing error is taken
// as the deadline.
util::Error ctxError(const util::Context& ctx) {
  auto e = ctx.Err();
  return e ? *e : util::ErrDeadlineExceeded;
}

util::Status dial(const util::Context& ctx, const std::string& host, const std::string& port,
                  Fd& out) {
  // An IPv6 host contains colons and gets brackets here to set it apart from the port. This text
  // is used for messages only; the lookup takes host and port separately.
  std::string addr = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                                         : fmt::format("{}:{}", host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return util::Errorf("dial tcp {}: lookup {}: {}", addr, host, gai_strerror(rc));
  // Holds the reason of the latest failed attempt, which is what the caller sees if no address
  // works. This first value stands if the lookup gave an empty list.
  util::Error last = util::Errorf("dial tcp {}: no address", addr);
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    Fd s;
    // A non-blocking socket makes connect return at once with EINPROGRESS, so the waiting can be
    // done in poll, under the context.
    s.fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (s.fd < 0) {
      last = util::SysError(fmt::format("dial tcp {}: socket", addr), errno);
      continue;
    }
    if (::connect(s.fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last = util::SysError(fmt::format("dial tcp {}: connect", addr), errno);
      continue;
    }
    pollfd fds[2] = {{s.fd, POLLOUT, 0}, {ctx.WakeFd(), POLLIN, 0}};
    int prc;
    do {
      prc = ::poll(fds, 2, ctx.PollTimeoutMs());
    } while (prc < 0 && errno == EINTR);
    // The context covers the whole dial, so its end stops the loop instead of moving on to the
    // next address. The Fd closes the half-open socket.
    if (prc == 0 || (fds[1].revents & POLLIN) || ctx.Done()) {
      ::freeaddrinfo(res);
      return util::Error::Wrap(ctxError(ctx), fmt::format("dial tcp {}", addr));
    }
    int err = 0;
    // A writable socket means just that the attempt is over; SO_ERROR tells whether it succeeded.
    socklen_t len = sizeof(err);
    ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      last = util::SysError(fmt::format("dial tcp {}: connect", addr), err);
      continue;
    }
    int one = 1;
    ::setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // Ownership passes to the caller, and -1 keeps the local Fd from closing the socket on return.
    out.fd = s.fd;
    s.fd = -1;
    ::freeaddrinfo(res);
    return util::Ok();
  }
  ::freeaddrinfo(res);
  return last;
}

// The TLS handshake over a dialled connection, waiting under ctx.
util::Result<std::unique_ptr<detail::TlsSession>> handshake(const util::Context& ctx, int fd,
                                                            const std::string& host,
                                                            const std::string& caFile) {
  LS_TRY(auto tlsCtx, NewClientTls(caFile));
  LS_TRY(auto session, detail::TlsSession::Connect(*tlsCtx, fd, host));
  for (;;) {
    LS_TRY(bool done, session->Handshake());
    if (done) return session;
    // A handshake step can be blocked on either direction, so the session is asked which one to
    // wait for. Waiting for the wrong one could last until the deadline.
    short events = session->Want() == detail::TlsWant::kWrite ? POLLOUT : POLLIN;
    pollfd fds[2] = {{fd, events, 0}, {ctx.WakeFd(), POLLIN, 0}};
    int rc;
    do {
      rc = ::poll(fds, 2, ctx.PollTimeoutMs());
    } while (rc < 0 && errno == EINTR);
    if (rc == 0 || (fds[1].revents & POLLIN) || ctx.Done()) {
      return util::Error::Wrap(ctxError(ctx), "tls handshake");
    }
  }
}

// Other 3xx answers, such as 304, go back to the caller as they are.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Only GET and HEAD are sent again to where an answer points: a request
// with a body is never replayed to another address.
bool followsRedirects(const ClientRequest& req) {
  return req.method == "GET" || req.method == "HEAD";
}

// An answer Do follows instead of returning: its body is not read.
bool followed(const ClientRequest& req, const ClientResponse& head) {
  // A redirect status without a Location leads nowhere, so it counts as an ordinary answer and its
  // body is read.
  return followsRedirects(req) && isRedirect(head.status) && !head.Header("Location").empty();
}

// A template so that the string and the buffer parser can share it. Repeated headers stay separate
// entries, in the order received.
template <class Fields>
ClientResponse headOf(const bhttp::response_header<Fields>& res) {
  ClientResponse out;
  out.status = static_cast<int>(res.result_int());
  for (const auto& f : res)
    out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return out;
}

// Reads the head, hands it to the sink, then passes the body on in pieces of
// at most 64 KiB: only one piece is in memory at a time. A redirect Do
// follows comes back as its head alone; the sink never sees it.
template <class Fail>
util::Result<ClientResponse> readToSink(detail::PollStream& stream, boost::beast::flat_buffer& buf,
                                        const ClientRequest& req, const ClientOptions& opts,
                                        Fail& fail, boost::system::error_code& ec) {
  bhttp::response_parser<bhttp::buffer_body> parser;
  parser.body_limit(opts.maxResponseBytes);
  parser.header_limit(1u << 20);
  // An answer to HEAD may state a Content-Length but carries no body; without skip the parser
  // would wait for bytes that don't come.
  if (req.method == "HEAD") parser.skip(true);
  bhttp::read_header(stream, buf, parser, ec);
  if (ec) return fail("read response");
  auto& res = parser.get();
  ClientResponse out = headOf(res);
  if (followed(req, out)) return out;
  // A sink's error is returned as it is, without the "read response" prefix, and ends the
  // transfer.
  LS_TRY_STATUS(opts.sink->Begin(out));
  std::string piece(64u << 10, '\0');
  while (!parser.is_done()) {
    // Beast moves data and size forward as it fills the piece, so both must be set again before
    // each read.
    res.body().data = piece.data();
    res.body().size = piece.size();
    bhttp::read(stream, buf, parser, ec);
    // need_buffer says that the piece is full, not that reading failed; the next round supplies
    // room again.
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) return fail("read response");
    // After the read, size is the room left over: 65536 with 5536 left means 60000 bytes arrived.
    size_t got = piece.size() - res.body().size;
    if (got > 0) LS_TRY_STATUS(opts.sink->Write(std::string_view(piece.data(), got)));
  }
  return out;
}

util::Result<ClientResponse> roundTrip(const util::Context& ctx, const ClientRequest& req,
                                       const ClientOptions& opts) {
  auto parsed = boost::urls::parse_uri(req.url);
  if (!parsed) return util::Errorf("parse url: {}", parsed.error().message());
  // A view into req.url, which must stay unchanged while u is in use.
  auto u = *parsed;
  bool secure = u.scheme() == "https";
  if (u.scheme() != "http" && !secure)
    return util::Errorf("unsupported protocol scheme {:?}", std::string(u.scheme()));
  std::string host(u.host_address());
  if (host.empty()) return util::Error::New("no Host in request URL");
  std::string port = u.has_port() ? std::string(u.port()) : secure ? "443" : "80";
  std::string target(u.encoded_path());
  // A request line needs a path, so an empty one becomes "/", and with the query a=1 the target is
  // "/?a=1". The fragment is left out, as it is not sent to servers.
  if (target.empty()) target = "/";
  if (u.has_query()) target += "?" + std::string(u.encoded_query());

  Fd conn;
  LS_TRY_STATUS(dial(ctx, host, port, conn));
  detail::PollStream stream(conn.fd);
  stream.timeoutMs = [&ctx] { return ctx.PollTimeoutMs(); };
  stream.wakeFd = [&ctx] { return ctx.WakeFd(); };
  std::unique_ptr<detail::TlsSession> tls;
  if (secure) {
    LS_TRY(tls, handshake(ctx, conn.fd, host, opts.caFile));
    stream.tls = tls.get();
  }
  // Declared after conn, stream and tls, so it is destroyed before them: the TLS shutdown runs
  // while the session and the socket still exist, on every way out from here.
  struct EndTls {
    detail::TlsSession* s;
    ~EndTls() {
      if (s) s->Shutdown();
    }
  } endTls{tls.get()};

  bhttp::request<bhttp::string_body> msg{bhttp::string_to_verb(req.method), target, 11};
  // Beast knows a fixed set of verbs; for another method the original text has to be set by hand.
  if (msg.method() == bhttp::verb::unknown) msg.method_string(req.method);
  msg.set(bhttp::field::host, u.has_port() ? host + ":" + port : host);
  msg.set(bhttp::field::user_agent, "lodestash");
  // set replaces a field of the same name, so the caller can override Host and User-Agent above,
  // and of several equal names the last one wins.
  for (const auto& [k, v] : req.headers) msg.set(k, v);
  msg.body() = req.body;
  // Must follow the body assignment, as it derives Content-Length from it. POST and PUT get one
  // even when empty, so the server sees a length of 0.
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT") msg.prepare_payload();
  // Asks the server to close after its answer, as the connection is not used again.
  msg.keep_alive(false);

  boost::system::error_code ec;
  // A finished context is looked at first, since the socket error is then usually just its result.
  // TLS errors take their text from the session, which is more exact than the error code. ec is
  // captured by reference, so it must hold the error to report when this is called.
  auto fail = [&](std::string_view what) -> util::Error {
    if (ctx.Done()) return ctxError(ctx);
    if (tls && ec.category() == detail::tlsCategory()) {
      return util::Errorf("{}: {}", what, tls->LastError());
    }
    return util::Errorf("{}: {}", what, ec.message());
  };
  bhttp::write(stream, msg, ec);
  // A server may answer before taking the whole body (413) and stop reading;
  // its answer is still worth reading when the write broke off.
  bool writeBroke =
      ec && (ec == boost::asio::error::broken_pipe || ec == boost::asio::error::connection_reset);
  if (ec && !writeBroke) return fail("write request");
  // Reading reuses ec, so the write error is kept aside in case no answer can be read either.
  auto writeErr = ec;

  boost::beast::flat_buffer buf;
  if (opts.sink) {
    // With a sink, a broken write is reported without reading an answer, so the sink is not
    // touched.
    if (writeBroke) {
      ec = writeErr;
      return fail("write request");
    }
    return readToSink(stream, buf, req, opts, fail, ec);
  }
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(opts.maxResponseBytes);
  parser.header_limit(1u << 20);
  if (req.method == "HEAD") parser.skip(true);
  bhttp::read_header(stream, buf, parser, ec);
  if (!ec) {
    ClientResponse head = headOf(parser.get());
    // Returning here leaves the redirect's body unread; the connection is closed, so nothing needs
    // draining.
    if (followed(req, head)) return head;
    bhttp::read(stream, buf, parser, ec);
  }
  if (ec) {
    // Without a readable answer the broken write is the earlier cause, so it is reported in place
    // of the read error.
    if (writeBroke) ec = writeErr;
    return fail(writeBroke ? "write request" : "read response");
  }
  auto& res = parser.get();
  ClientResponse out = headOf(res);
  out.body = std::move(res.body());
  return out;
}

// Where a redirect from `from` to `location` (absolute, or relative to
// `from`) leads, without its fragment.
util::Result<boost::urls::url> redirectTarget(const boost::urls::url_view& from,
                                              const std::string& location) {
  auto ref = boost::urls::parse_uri_reference(location);
  if (!ref) {
    return util::Errorf("redirect to an invalid Location {:?}: {}", location,
                        ref.error().message());
  }
  boost::urls::url to;
  // Relative references replace the last path segment: from /a/b, a Location of c leads to /a/c.
  if (auto rv = boost::urls::resolve(from, *ref, to); !rv) {
    return util::Errorf("resolve redirect Location {:?}: {}", location, rv.error().message());
  }
  to.remove_fragment();
  if (from.scheme() == "https" && to.scheme() == "http") {
    // Plain http would give up the server's certificate check, and with
    // it what a signed download relies on to come from where it should.
    return util::Errorf("refusing a redirect from https to plain http ({})",
                        std::string(to.buffer()));
  }
  return to;
}

// Scheme, host and port: the server a URL reaches.
std::string serverOf(const boost::urls::url_view& u) {
  // The default port is filled in, so https without a port and https with port 443 count as the
  // same server.
  std::string port = u.has_port() ? std::string(u.port()) : u.scheme() == "https" ? "443" : "80";
  std::string host(u.host_address());
  // tolower is undefined for negative values, hence the cast to unsigned char first.
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return fmt::format("{}://{}:{}", std::string(u.scheme()), host, port);
}

// Headers that speak for the caller to one server only.
bool sentToOneServerOnly(std::string_view name) {
  // Host is in the list because a caller's value would otherwise replace the one roundTrip sets
  // for the new server.
  for (std::string_view h : {"Authorization", "Proxy-Authorization", "Cookie", "Host"}) {
    if (EqualFold(name, h)) return true;
  }
  return false;
}

}  // namespace

util::Result<ClientResponse> Do(const util::Context& ctx, const ClientRequest& req,
                                const ClientOptions& opts) {
  // The request of the current hop: `req` itself until a redirect is followed.
  const ClientRequest* hop = &req;
  // Filled at the first redirect and then changed in place, so headers dropped on one hop stay
  // dropped even if a later hop returns to the first server.
  ClientRequest redirected;
  for (int redirects = 0;; ++redirects) {
    // hop is captured by reference, so an error names the URL of the hop that failed, not the one
    // first asked for.
    auto fail = [&](const util::Error& e) {
      return util::Error::Wrap(e, fmt::format("{} \"{}\"", goMethod(hop->method), hop->url));
    };
    if (ctx.Done()) return fail(ctxError(ctx));
    auto r = roundTrip(ctx, *hop, opts);
    if (!r) return fail(r.error());
    if (!followed(*hop, *r)) return r;
    // Checked after an answer has arrived: a limit of 3 would allow four requests and fail on the
    // fourth redirect.
    if (redirects == kMaxRedirects) {
      return fail(util::Errorf("too many redirects (stopped after {})", kMaxRedirects));
    }
    // roundTrip parsed this URL already.
    auto from = *boost::urls::parse_uri(hop->url);
    auto to = redirectTarget(from, r->Header("Location"));
    if (!to) return fail(to.error());
    if (hop == &req) {
      redirected = req;
      hop = &redirected;
    }
    // Has to come before the URL is replaced below, because from is a view into the current hop's
    // URL, which on later hops is redirected.url itself.
    if (serverOf(from) != serverOf(*to)) {
      std::erase_if(redirected.headers, [](const auto& h) { return sentToOneServerOnly(h.first); });
    }
    redirected.url = std::string(to->buffer());
  }
}

}  // namespace lodestash::http
