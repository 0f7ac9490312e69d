/*
 * Converts a frame header to its 12 wire bytes and back, moving each field with shifts so the
 * host's byte order does not matter. DecodeHeader stops at the first failed check, in the order
 * size, version, type, stream id, and passes flags through unchecked.
 */
#include "p2p/yamux/yamux_frame.h"

#include <fmt/format.h>

namespace lodestash::p2p::yamux {

namespace {

void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// Each byte is widened before shifting: as a plain int, a top byte of 0x80 or more shifted by 24
// would reach the sign bit.
uint32_t GetU32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

const char* TypeName(FrameType t) {
  switch (t) {
    case FrameType::Data:
      return "data";
    case FrameType::WindowUpdate:
      return "window-update";
    case FrameType::Ping:
      return "ping";
    case FrameType::GoAway:
      return "go-away";
  }
  return "?";
}

}  // namespace

std::array<uint8_t, kHeaderSize> EncodeHeader(const FrameHeader& h) {
  std::array<uint8_t, kHeaderSize> out{};
  out[0] = kVersion;
  out[1] = static_cast<uint8_t>(h.type);
  PutU16(&out[2], h.flags);
  PutU32(&out[4], h.streamId);
  PutU32(&out[8], h.length);
  return out;
}

util::Result<FrameHeader> DecodeHeader(ByteView in) {
  if (in.size() < kHeaderSize) {
    return ProtocolError(fmt::format("short frame header ({} bytes)", in.size()));
  }
  if (in[0] != kVersion) {
    return ProtocolError(fmt::format("invalid protocol version {}", in[0]));
  }
  // GoAway is the highest type, so this bound keeps the cast below within the named values.
  if (in[1] > static_cast<uint8_t>(FrameType::GoAway)) {
    return ProtocolError(fmt::format("unknown frame type {}", in[1]));
  }
  FrameHeader h;
  h.type = static_cast<FrameType>(in[1]);
  h.flags = GetU16(&in[2]);
  h.streamId = GetU32(&in[4]);
  h.length = GetU32(&in[8]);
  bool sessionFrame = h.type == FrameType::Ping || h.type == FrameType::GoAway;
  // Both sides must agree: Ping on stream 1 gives true != false and Data on stream 0 gives false
  // != true, so both are rejected.
  if (sessionFrame != (h.streamId == 0)) {
    return ProtocolError(fmt::format("{} frame on stream {}", TypeName(h.type), h.streamId));
  }
  return h;
}

std::string Describe(const FrameHeader& h) {
  return fmt::format("{} stream={} flags={:#x} length={}", TypeName(h.type), h.streamId, h.flags,
                     h.length);
}

}  // namespace lodestash::p2p::yamux
