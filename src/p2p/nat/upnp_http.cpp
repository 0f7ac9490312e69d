/*
 * Sends one HTTP request to a gateway over a fresh TCP connection and parses the answer under a
 * size limit. HttpRequest dials the address in a Url, writes a GET or a SOAP POST, and after each
 * read runs Parse over everything received so far. While more bytes could complete the response,
 * Parse returns ErrIncomplete and the loop reads on; any other outcome closes the connection.
 * ParseHttpResponse gives the same parser input that is already complete, so there a short
 * response is an error.
 */
#include "p2p/nat/upnp_http.h"

#include <arpa/inet.h>

#include <cctype>

#include "p2p/transport/tcp_transport.h"
#include "util/ascii.h"

namespace lodestash::p2p::upnp {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

std::optional<size_t> Decimal(std::string_view s) {
  // Nine digits make at most 999999999, so the sum below cannot overflow even a 32-bit size_t.
  // Empty text is an error, not zero.
  if (s.empty() || s.size() > 9) return std::nullopt;
  size_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<size_t>(c - '0');
  }
  return v;
}

std::optional<size_t> Hex(std::string_view s) {
  // Eight hex digits just fit into 32 bits, so the value cannot overflow; "1f" gives 1 * 16 + 15 =
  // 31.
  if (s.empty() || s.size() > 8) return std::nullopt;
  size_t v = 0;
  for (char c : s) {
    int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
            : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
            : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                        : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<size_t>(d);
  }
  return v;
}

// A signal between Parse and the read loop, not an error for callers: it is returned only when
// atEnd is false, and HttpRequest answers it by reading on.
const util::Error ErrIncomplete = util::Error::New("incomplete http response");

// nullopt-free variant: ErrIncomplete while more input could complete it
// (only when !atEnd).
util::Result<HttpResponse> Parse(std::string_view raw, bool atEnd) {
  auto incomplete = [&](const char* what) -> util::Error {
    return atEnd ? util::Errorf("http: {}", what) : ErrIncomplete;
  };
  size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return incomplete("response ended inside its headers");
  std::string_view head = raw.substr(0, headEnd);
  std::string_view rest = raw.substr(headEnd + 4);

  size_t lineEnd = head.find("\r\n");
  std::string_view statusLine = head.substr(0, lineEnd);
  // The shortest line accepted has the 12 characters of "HTTP/1.1 200": the space sits at index 8
  // and the status at 9 to 11. The length test comes first, so the indexing stays in bounds.
  if (statusLine.size() < 12 || statusLine.substr(0, 7) != "HTTP/1." || statusLine[8] != ' ') {
    return util::Error::New("http: malformed status line");
  }
  auto status = Decimal(statusLine.substr(9, 3));
  // The reason phrase may be missing, but a fourth digit may not follow: "HTTP/1.1 2000" fails
  // because index 12 is not a space.
  if (!status || *status < 100 || (statusLine.size() > 12 && statusLine[12] != ' ')) {
    return util::Error::New("http: malformed status line");
  }
  HttpResponse r;
  r.status = static_cast<int>(*status);

  std::optional<size_t> contentLength;
  bool chunked = false;
  // Without a line break the head is just the status line. npos + 2 would wrap around to 1 and
  // read that line as headers, hence the separate case.
  std::string_view headers = lineEnd == std::string_view::npos ? "" : head.substr(lineEnd + 2);
  while (!headers.empty()) {
    size_t e = headers.find("\r\n");
    std::string_view line = headers.substr(0, e);
    headers = e == std::string_view::npos ? "" : headers.substr(e + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return util::Error::New("http: malformed header");
    std::string_view name = Trim(line.substr(0, colon)), value = Trim(line.substr(colon + 1));
    if (util::EqualFoldAscii(name, "content-length")) {
      contentLength = Decimal(value);
      // An unreadable length is an error; ignoring it would mean taking whatever arrives before
      // the end as the whole body.
      if (!contentLength) return util::Error::New("http: bad Content-Length");
    } else if (util::EqualFoldAscii(name, "transfer-encoding")) {
      chunked = util::EqualFoldAscii(value, "chunked");
      // Only plain "chunked" can be decoded, so a list such as "gzip, chunked" is refused.
      if (!chunked) return util::Error::New("http: unsupported Transfer-Encoding");
    }
  }

  // Chunking is tested before Content-Length, so it decides the framing when a response has both.
  if (chunked) {
    for (;;) {
      size_t e = rest.find("\r\n");
      if (e == std::string_view::npos) return incomplete("response ended inside a chunk");
      std::string_view sizeLine = rest.substr(0, e);
      // Drops chunk extensions: "1a;x=y" is read as 1a, a chunk of 26 bytes.
      sizeLine = Trim(sizeLine.substr(0, sizeLine.find(';')));
      auto size = Hex(sizeLine);
      // Besides bounding one chunk, this keeps `*size + 2` below from overflowing.
      if (!size || *size > kUpnpMaxResponse) return util::Error::New("http: bad chunk size");
      rest = rest.substr(e + 2);
      if (*size == 0) return r;  // trailers are of no interest
      // The data and its closing line break must both be there. For "3\r\nabc\r\n0\r\n", 5 bytes
      // are needed after the size line; "abc" is appended and the next size, 0, ends the body.
      if (rest.size() < *size + 2) return incomplete("response ended inside a chunk");
      if (rest.substr(*size, 2) != "\r\n") return util::Error::New("http: malformed chunk");
      r.body.append(rest.substr(0, *size));
      rest = rest.substr(*size + 2);
    }
  }
  if (contentLength) {
    // Bytes beyond the stated length are ignored.
    if (rest.size() < *contentLength) return incomplete("response shorter than its Content-Length");
    r.body.assign(rest.substr(0, *contentLength));
    return r;
  }
  // With neither a length nor chunks, only the end of the connection marks the end of the body, so
  // nothing can be returned earlier.
  if (!atEnd) return ErrIncomplete;
  r.body.assign(rest);
  return r;
}

}  // namespace

util::Result<Url> ParseUrl(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.substr(0, kScheme.size()) != kScheme) return util::Errorf("upnp: not an http URL");
  std::string_view rest = url.substr(kScheme.size());
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  Url u;
  u.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  size_t colon = authority.find(':');
  u.host = std::string(authority.substr(0, colon));
  // Without a colon the port keeps its default of 80. With one, a number from 1 to 65535 must
  // follow, which also makes the cast to uint16_t lossless.
  if (colon != std::string_view::npos) {
    auto port = Decimal(authority.substr(colon + 1));
    if (!port || *port == 0 || *port > 65535) return util::Error::New("upnp: bad port in URL");
    u.port = static_cast<uint16_t>(*port);
  }
  in_addr a{};
  // Host names fail here, so no DNS lookup is ever needed to reach a gateway.
  if (inet_pton(AF_INET, u.host.c_str(), &a) != 1) {
    return util::Error::New("upnp: URL host is not an IPv4 address");
  }
  // The path is copied as it is into the request line, where a space or line break would end it
  // early and start something else.
  for (char c : u.path) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) {
      return util::Error::New("upnp: URL path has control characters or spaces");
    }
  }
  return u;
}

util::Result<HttpResponse> ParseHttpResponse(std::string_view raw) { return Parse(raw, true); }

util::Result<Exchange> HttpRequest(const util::Context& ctx, const Url& url,
                                   const std::string& soapAction, const std::string& body) {
  // The action names the gateway's service type: it must not be able to
  // write headers of its own.
  for (char c : soapAction) {
    if (static_cast<unsigned char>(c) < ' ' || c == '"' || c == 0x7f) {
      return util::Error::New("upnp: SOAP action has control characters or quotes");
    }
  }
  LS_TRY(auto addr, Multiaddr::Parse(fmt::format("/ip4/{}/tcp/{}", url.host, url.port)));
  LS_TRY(auto conn, Dial(ctx, addr));
  Exchange ex;
  // The system picks our address when it connects, so it can be read only now. It tells callers
  // which of our addresses faces the gateway.
  ex.localIp = conn->LocalMultiaddr().Host().value_or("");
  std::string req;
  bool post = !soapAction.empty() || !body.empty();
  req = fmt::format("{} {} HTTP/1.1\r\nHost: {}:{}\r\nConnection: close\r\n", post ? "POST" : "GET",
                    url.path, url.host, url.port);
  if (post) {
    req += fmt::format(
        "Content-Type: text/xml; charset=\"utf-8\"\r\nSOAPAction: \"{}\"\r\nContent-Length: "
        "{}\r\n",
        soapAction, body.size());
  }
  req += "\r\n";
  req += body;
  auto written = conn->Write(ctx, AsBytes(req));
  if (!written) {
    conn->Close();
    return written.error();
  }
  std::string raw;
  uint8_t buf[4096];
  for (;;) {
    auto n = conn->Read(ctx, buf);
    // The end of the stream is not a failure yet: Parse gets a last look with atEnd set and
    // decides whether the response is whole.
    bool atEnd = !n && util::Is(n.error(), ErrEndOfStream);
    if (!n && !atEnd) {
      conn->Close();
      return util::Wrapf(n.error(), "upnp: read answer from {}", url.host);
    }
    if (n) raw.append(reinterpret_cast<const char*>(buf), *n);
    // Counts raw bytes, headers and chunk framing included, and comes before parsing. At most one
    // 4096-byte read beyond the limit is ever held.
    if (raw.size() > kUpnpMaxResponse) {
      conn->Close();
      return util::Errorf("upnp: answer from {} larger than {} bytes", url.host, kUpnpMaxResponse);
    }
    // Parsing starts again from the first byte each time, so no state is carried between reads.
    // Once atEnd is true, ErrIncomplete cannot come back and the loop ends.
    auto r = Parse(raw, atEnd);
    if (!r && util::Is(r.error(), ErrIncomplete)) continue;
    conn->Close();
    if (!r) return util::Wrapf(r.error(), "upnp: answer from {}", url.host);
    ex.response = std::move(*r);
    return ex;
  }
}

}  // namespace lodestash::p2p::upnp
