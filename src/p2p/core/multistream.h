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
util::Status WriteMultistreamMessage(const util::Context& ctx, ByteStream& s, std::string_view text);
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

}  // namespace lodestash::p2p
