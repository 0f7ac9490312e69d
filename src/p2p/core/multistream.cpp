/*
 * Implements both sides of the multistream-select handshake over a ByteStream. Outgoing text is
 * framed by AppendMessage, and an incoming length is checked against a limit before its body is
 * read. The dialer sends its header without waiting and then handles one answer per proposal. The
 * listener exists twice, as the blocking Negotiate and the resumable ListenerNegotiation; both
 * pass what follows the header to AnswerProposal, so they reply alike and differ only in how they
 * read and wait. Broken framing or an unexpected answer is reported through Malformed, which lets
 * callers test for ErrMultistreamMessage.
 */
#include "p2p/core/multistream.h"

#include <algorithm>
#include <array>

#include "p2p/multiformats/varint.h"

namespace lodestash::p2p {
namespace {

constexpr std::string_view kNa = "na";
constexpr std::string_view kLs = "ls";

// The prefix counts the newline, so "na" is framed as 03 'n' 'a' '\n'. The size is not limited
// here; SelectOneOf checks its names with CheckProtocolName first.
void AppendMessage(Bytes& out, std::string_view text) {
  AppendUvarint(out, text.size() + 1);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back('\n');
}

// ErrMultistreamMessage stays in the chain as the cause, so util::Is still matches whatever the
// detail says.
util::Error Malformed(std::string detail) {
  return util::Error::WithCause(fmt::format("{}: {}", ErrMultistreamMessage.Message(), detail),
                                ErrMultistreamMessage);
}

// Reads a length prefix a byte at a time, so that nothing beyond it is read.
util::Result<size_t> ReadLength(const util::Context& ctx, ByteStream& s, size_t max) {
  uint64_t v = 0;
  for (size_t i = 0; i < kMaxVarintLen; ++i) {
    uint8_t b;
    LS_TRY_STATUS(ReadExactly(ctx, s, std::span<uint8_t>(&b, 1)));
    // Seven bits per byte, lowest group first: 0x81 0x08 gives 1 + (8 << 7) = 1025.
    v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    // Checked after each byte, so an oversized prefix fails before the caller allocates a body for
    // it.
    if (v > max) return Malformed(fmt::format("message longer than {} bytes", max));
    if (!(b & 0x80)) return static_cast<size_t>(v);
  }
  // Reached by prefixes such as a run of 0x80 bytes, which add nothing to v and so never trip the
  // limit above.
  return Malformed("length prefix too long");
}

util::Status ExpectHeader(const util::Context& ctx, ByteStream& s) {
  LS_TRY(std::string header, ReadMultistreamMessage(ctx, s));
  if (header != kMultistreamProtocol) {
    return Malformed(fmt::format("expected \"{}\", got \"{}\"", kMultistreamProtocol, header));
  }
  return util::Ok();
}

// The newline ends a message and counts towards its length, so a name may not contain one and may
// have at most 1023 bytes.
util::Status CheckProtocolName(std::string_view p) {
  if (p.empty() || p.size() + 1 > kMaxMultistreamMessage ||
      p.find('\n') != std::string_view::npos) {
    return util::Errorf("invalid protocol name \"{}\"", p.substr(0, 64));
  }
  return util::Ok();
}

}  // namespace

util::Status WriteMultistreamMessage(const util::Context& ctx, ByteStream& s,
                                     std::string_view text) {
  Bytes out;
  AppendMessage(out, text);
  return s.Write(ctx, out);
}

util::Result<std::string> ReadMultistreamMessage(const util::Context& ctx, ByteStream& s) {
  LS_TRY(size_t len, ReadLength(ctx, s, kMaxMultistreamMessage));
  // A valid message holds at least its newline; this also keeps back() below from being called on
  // an empty string.
  if (len == 0) return Malformed("empty message");
  std::string msg(len, '\0');
  LS_TRY_STATUS(
      ReadExactly(ctx, s, std::span<uint8_t>(reinterpret_cast<uint8_t*>(msg.data()), msg.size())));
  if (msg.back() != '\n') return Malformed("message does not end with a newline");
  msg.pop_back();
  return msg;
}

util::Result<std::string> SelectOneOf(const util::Context& ctx, ByteStream& s,
                                      const std::vector<std::string>& protocols) {
  if (protocols.empty()) return util::Error::New("multistream: no protocols to propose");
  // All names are checked before the first write, so a bad fallback name fails the call with
  // nothing sent.
  for (const auto& p : protocols) LS_TRY_STATUS(CheckProtocolName(p));
  Bytes first;
  AppendMessage(first, kMultistreamProtocol);
  AppendMessage(first, protocols[0]);
  LS_TRY_STATUS(s.Write(ctx, first));
  LS_TRY_STATUS(ExpectHeader(ctx, s));
  for (size_t i = 0; i < protocols.size(); ++i) {
    // Proposal 0 went out with the header. Each later one is sent only after the previous "na" was
    // read, which keeps answers paired with proposals.
    if (i > 0) LS_TRY_STATUS(WriteMultistreamMessage(ctx, s, protocols[i]));
    LS_TRY(std::string answer, ReadMultistreamMessage(ctx, s));
    if (answer == protocols[i]) return answer;
    if (answer != kNa) {
      return Malformed(fmt::format("proposed \"{}\", got \"{}\"", protocols[i], answer));
    }
  }
  return ErrNoProtocol;
}

util::Result<std::vector<std::string>> ListProtocols(const util::Context& ctx, ByteStream& s) {
  Bytes req;
  AppendMessage(req, kMultistreamProtocol);
  AppendMessage(req, kLs);
  LS_TRY_STATUS(s.Write(ctx, req));
  LS_TRY_STATUS(ExpectHeader(ctx, s));
  // The answer is one length-prefixed body holding a message per protocol
  // and a final newline; it may exceed the single-message limit.
  constexpr size_t kMaxListBytes = 64 * 1024;
  LS_TRY(size_t len, ReadLength(ctx, s, kMaxListBytes));
  Bytes body(len);
  LS_TRY_STATUS(ReadExactly(ctx, s, body));
  // This cannot be mistaken for a list: read as an entry, 'n' would be a length of 110 with only
  // two bytes behind it.
  if (AsString(body) == "na\n") return ErrNoProtocol;  // a listener without "ls"
  std::vector<std::string> out;
  ByteReader r(body);
  // The one byte left over is the closing newline. For a single "/a" the body is 03 '/' 'a' '\n'
  // '\n': one entry of four bytes, then the loop stops.
  while (r.Remaining() > 1) {
    auto n = r.Uvarint();
    // Refusing a zero length guarantees that item->back() below has a byte to look at.
    if (!n || *n == 0) return Malformed("bad ls entry");
    auto item = r.Take(*n);
    if (!item || item->back() != '\n') return Malformed("bad ls entry");
    out.emplace_back(AsString(item->first(item->size() - 1)));
  }
  return out;
}

// Both functions hold the same immutable vector through a shared_ptr, so copies of the matcher
// share it and it lives as long as the last of them.
ProtocolMatcher ProtocolMatcher::Of(std::vector<std::string> protocols) {
  auto shared = std::make_shared<const std::vector<std::string>>(std::move(protocols));
  return ProtocolMatcher{[shared](const std::string& p) {
                           return std::find(shared->begin(), shared->end(), p) != shared->end();
                         },
                         [shared] { return *shared; }};
}

namespace {
// Answers one message the dialer sent after the header: a repeated header is
// tolerated and echoed, "ls" gets the list, a supported protocol is accepted
// (true), anything else gets "na".
util::Result<bool> AnswerProposal(const util::Context& ctx, ByteStream& s,
                                  const ProtocolMatcher& matcher, const std::string& m) {
  // This happens when a dialer calls ListProtocols and then SelectOneOf on one stream, since each
  // sends the header.
  if (m == kMultistreamProtocol) {
    LS_TRY_STATUS(WriteMultistreamMessage(ctx, s, kMultistreamProtocol));
    return false;
  }
  if (m == kLs) {
    Bytes body;
    if (matcher.list) {
      for (const auto& p : matcher.list()) AppendMessage(body, p);
    }
    // With no list function, or an empty list, the body is this newline alone and the reply is 01
    // '\n'.
    body.push_back('\n');
    Bytes out;
    // The outer length covers the framed entries and the final newline: "/a" and "/b" give 4 + 4 +
    // 1 = 9.
    AppendUvarint(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    LS_TRY_STATUS(s.Write(ctx, out));
    return false;
  }
  // "na" is never offered to the matcher, because its echo would read as a refusal.
  if (m != kNa && matcher.supports && matcher.supports(m)) {
    LS_TRY_STATUS(WriteMultistreamMessage(ctx, s, m));
    return true;
  }
  LS_TRY_STATUS(WriteMultistreamMessage(ctx, s, kNa));
  return false;
}
}  // namespace

util::Result<std::string> Negotiate(const util::Context& ctx, ByteStream& s,
                                    const ProtocolMatcher& matcher) {
  LS_TRY_STATUS(ExpectHeader(ctx, s));
  LS_TRY_STATUS(WriteMultistreamMessage(ctx, s, kMultistreamProtocol));
  // Refusals do not end the loop; an accepted proposal, a malformed message or a stream error
  // does.
  for (;;) {
    LS_TRY(std::string proposal, ReadMultistreamMessage(ctx, s));
    LS_TRY(bool chosen, AnswerProposal(ctx, s, matcher, proposal));
    if (chosen) return proposal;
  }
}

namespace {
// A context that has already ended: reads with it take only what is there.
const util::Context& NoWait() {
  // Built once and shared by all negotiations.
  static const util::Context ended =
      util::WithDeadline(util::Context::Background(), util::Clock::time_point::min()).first;
  return ended;
}
}  // namespace

util::Result<std::optional<std::string>> ListenerNegotiation::readMessage(ByteStream& s) {
  // Turns a read into a byte count, nullopt when it would have to wait, or an error.
  // ErrEndOfStream is kept only while nothing has been received; later it becomes
  // ErrUnexpectedEof.
  auto read = [&](std::span<uint8_t> buf) -> util::Result<std::optional<size_t>> {
    auto n = s.Read(NoWait(), buf);
    if (n) return std::optional<size_t>(*n);
    if (util::Is(n.error(), util::ErrDeadlineExceeded)) return std::optional<size_t>();
    if (util::Is(n.error(), ErrEndOfStream) && (lenBytes_ > 0 || headerDone_)) {
      return ErrUnexpectedEof;
    }
    return n.error();
  };
  // Progress lives in the members, so a call after nullopt resumes at the exact byte where the
  // last one stopped.
  while (!lenDone_) {
    uint8_t b;
    LS_TRY(auto n, read(std::span<uint8_t>(&b, 1)));
    if (!n) return std::optional<std::string>();
    len_ |= static_cast<uint64_t>(b & 0x7f) << (7 * lenBytes_);
    ++lenBytes_;
    if (len_ > kMaxMultistreamMessage) {
      return Malformed(fmt::format("message longer than {} bytes", kMaxMultistreamMessage));
    }
    if (!(b & 0x80)) {
      if (len_ == 0) return Malformed("empty message");
      lenDone_ = true;
      body_.reserve(len_);
    } else if (lenBytes_ == kMaxVarintLen) {
      return Malformed("length prefix too long");
    }
  }
  while (body_.size() < len_) {
    uint8_t buf[kMaxMultistreamMessage];
    // len_ is at most kMaxMultistreamMessage by now, so the span fits buf, and asking only for the
    // missing bytes leaves the next message in the stream.
    LS_TRY(auto n, read(std::span<uint8_t>(buf, len_ - body_.size())));
    if (!n) return std::optional<std::string>();
    body_.append(reinterpret_cast<const char*>(buf), *n);
  }
  std::string msg = std::move(body_);
  // A moved-from string has unspecified contents, so it is cleared explicitly; the next message
  // relies on body_ being empty.
  body_.clear();
  len_ = 0;
  lenBytes_ = 0;
  lenDone_ = false;
  if (msg.back() != '\n') return Malformed("message does not end with a newline");
  msg.pop_back();
  return std::optional<std::string>(std::move(msg));
}

util::Result<std::optional<std::string>> ListenerNegotiation::Step(const util::Context& ctx,
                                                                   ByteStream& s) {
  // Goes on while whole messages are available, so one Step may answer several of them.
  for (;;) {
    LS_TRY(auto msg, readMessage(s));
    if (!msg) return std::optional<std::string>();
    const std::string& m = *msg;
    if (!headerDone_) {
      if (m != kMultistreamProtocol) {
        return Malformed(fmt::format("expected \"{}\", got \"{}\"", kMultistreamProtocol, m));
      }
      // From here on an end of stream counts as unexpected, even between messages.
      headerDone_ = true;
      LS_TRY_STATUS(WriteMultistreamMessage(ctx, s, kMultistreamProtocol));
      continue;
    }
    LS_TRY(bool chosen, AnswerProposal(ctx, s, matcher_, m));
    if (chosen) return std::optional<std::string>(m);
  }
}

}  // namespace lodestash::p2p
