/*
 * Checks the header codec against hand-written hex. Valid frames are run in both directions, so a
 * mistake mirrored in encoder and decoder still fails against the fixed bytes; malformed headers
 * are matched on their exact error text.
 */
#include "p2p/yamux/yamux_frame.h"

#include <gtest/gtest.h>

#include "util/hex.h"

namespace lodestash::p2p::yamux {
namespace {

// Drops the spaces, then reads two digits per byte; a leftover odd digit is ignored, so a mistyped
// case shows up as wrong or short bytes.
Bytes Hex(std::string_view h) {
  Bytes out;
  std::string s;
  for (char c : h)
    if (c != ' ') s += c;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The last case fills the high bits of stream id and length, which would expose sign extension or
// a swapped byte.
TEST(YamuxFrame, EncodesAndDecodesKnownFrames) {
  struct Case {
    const char* hex;
    FrameHeader h;
  };
  // Frames as go and js peers put them on the wire.
  const Case cases[] = {
      {"00 01 0001 00000001 00000000", {FrameType::WindowUpdate, kFlagSyn, 1, 0}},
      {"00 00 0000 00000001 00000024", {FrameType::Data, 0, 1, 36}},
      {"00 01 0004 00000002 00000000", {FrameType::WindowUpdate, kFlagFin, 2, 0}},
      {"00 01 0008 00000003 00000007", {FrameType::WindowUpdate, kFlagRst, 3, 7}},
      {"00 02 0002 00000000 0000002a", {FrameType::Ping, kFlagAck, 0, 42}},
      {"00 03 0000 00000000 00000001", {FrameType::GoAway, 0, 0, kGoAwayProtocolError}},
      {"00 00 0003 fffffffe ffffffff",
       {FrameType::Data, kFlagSyn | kFlagAck, 0xfffffffe, 0xffffffff}},
  };
  for (const auto& c : cases) {
    Bytes wire = Hex(c.hex);
    auto enc = EncodeHeader(c.h);
    EXPECT_EQ(Bytes(enc.begin(), enc.end()), wire) << c.hex;
    auto dec = DecodeHeader(wire);
    // Stops the test here on failure, because the next line dereferences the result.
    ASSERT_TRUE(dec.ok()) << c.hex << ": " << dec.error().Message();
    EXPECT_EQ(*dec, c.h) << c.hex;
  }
}

// Apart from the two short inputs, each header breaks a single rule, so the expected text shows
// which check fired.
TEST(YamuxFrame, RejectsMalformedHeaders) {
  const struct {
    const char* hex;
    const char* want;
  } cases[] = {
      {"00 00 0000 00000001", "short frame header (8 bytes)"},
      {"", "short frame header (0 bytes)"},
      {"01 00 0000 00000001 00000000", "invalid protocol version 1"},
      {"00 04 0000 00000001 00000000", "unknown frame type 4"},
      {"00 ff 0000 00000001 00000000", "unknown frame type 255"},
      {"00 00 0000 00000000 00000001", "data frame on stream 0"},
      {"00 01 0001 00000000 00000000", "window-update frame on stream 0"},
      {"00 02 0001 00000001 00000000", "ping frame on stream 1"},
      {"00 03 0000 00000005 00000000", "go-away frame on stream 5"},
  };
  for (const auto& c : cases) {
    auto dec = DecodeHeader(Hex(c.hex));
    ASSERT_FALSE(dec.ok()) << c.hex;
    EXPECT_TRUE(dec.error().Is(ErrProtocol));
    EXPECT_EQ(dec.error().Message(), std::string("yamux protocol error: ") + c.want);
  }
}

}  // namespace
}  // namespace lodestash::p2p::yamux
