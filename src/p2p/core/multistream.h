// multistream-select 1.0: agreeing on a protocol at the start of a connection
// or stream. Messages are uvarint(len) || text || '\n' with len counting the
// newline and at most 1024. Both sides send "/multistream/1.0.0" first; the
// dialer proposes, the listener echoes the protocol or answers "na".
//
// Reads take exactly the bytes of each message (the length prefix a byte at a
// time, then the body), so nothing past the negotiation is ever consumed:
// data the dialer sent right after its proposal stays in the stream for the
// protocol handler.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/core/byte_stream.h"
#include "util/context.h"
#include "util/error.h"

namespace lodestash::p2p {

inline constexpr std::string_view kMultistreamProtocol = "/multistream/1.0.0";
// The largest message (length prefix value, newline included).
inline constexpr size_t kMaxMultistreamMessage = 1024;

// The listener answered "na" to every proposal.
inline const util::Error ErrNoProtocol = util::Error::New("protocol not supported");
inline const util::Error ErrMultistreamMessage = util::Error::New("malformed multistream message");

// Writes one message (`text` without its newline).
util::Status WriteMultistreamMessage(const util::Context& ctx, ByteStream& s,
                                     std::string_view text);
// Reads one message and returns its text without the newline.
util::Result<std::string> ReadMultistreamMessage(const util::Context& ctx, ByteStream& s);

// Dialer: sends the header and the first proposal in one write (never waiting
// for the listener's header first), then tries the others in order after each
// "na". Returns the accepted protocol, or ErrNoProtocol.
util::Result<std::string> SelectOneOf(const util::Context& ctx, ByteStream& s,
                                      const std::vector<std::string>& protocols);
inline util::Result<std::string> SelectProtocol(const util::Context& ctx, ByteStream& s,
                                                const std::string& protocol) {
  return SelectOneOf(ctx, s, {protocol});
}

// Asks the listener for its protocol list ("ls") after the header exchange.
util::Result<std::vector<std::string>> ListProtocols(const util::Context& ctx, ByteStream& s);

// What a listener supports: `supports` decides each proposal (a handler-table
// lookup); `list` answers "ls" (may be empty to answer "ls" with no entries).
struct ProtocolMatcher {
  std::function<bool(const std::string&)> supports;
  std::function<std::vector<std::string>()> list;

  // A matcher over a fixed list.
  static ProtocolMatcher Of(std::vector<std::string> protocols);
};

// Listener: reads the dialer's header, echoes it, then answers proposals
// ("na" for unsupported ones, the list for "ls") until one is supported,
// which it echoes and returns. Fails if the dialer closes or sends garbage.
util::Result<std::string> Negotiate(const util::Context& ctx, ByteStream& s,
                                    const ProtocolMatcher& matcher);

// The listener's side of Negotiate, resumable, for callers that must not hold
// a thread while a dialer is slow (or silent). Step reads only bytes that are
// there already (its reads use a context that has ended, which a stream
// answers with util::ErrDeadlineExceeded when it would have to wait),
// answers through the stream under `ctx`, and returns nullopt when it needs
// more input: call it again once the stream is readable. Like Negotiate it
// never reads past the accepted proposal. Not thread-safe: one Step at a time.
class ListenerNegotiation {
 public:
  explicit ListenerNegotiation(ProtocolMatcher matcher) : matcher_(std::move(matcher)) {}

  // The agreed protocol (its echo written), nullopt to wait for input, or
  // the error Negotiate would give (an end of stream inside a message is
  // ErrUnexpectedEof, before the header ErrEndOfStream).
  util::Result<std::optional<std::string>> Step(const util::Context& ctx, ByteStream& s);

 private:
  // The next whole message from bytes already there; nullopt when it is not
  // complete yet (the part read so far is kept).
  util::Result<std::optional<std::string>> readMessage(ByteStream& s);

  ProtocolMatcher matcher_;
  bool headerDone_ = false;
  uint64_t len_ = 0;     // the message's length prefix, as far as read
  size_t lenBytes_ = 0;  // prefix bytes read
  bool lenDone_ = false;
  std::string body_;  // the message's body, as far as read
};

}  // namespace lodestash::p2p
