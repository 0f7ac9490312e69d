// yamux frame header codec (/yamux/1.0.0): a fixed 12-byte big-endian header,
// followed by `length` payload bytes for Data frames only. Pure functions, no
// I/O, so the session's parsing rules are testable (and fuzzable) on bytes.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "util/bytes.h"
#include "util/error.h"

namespace lodestash::p2p::yamux {

inline constexpr size_t kHeaderSize = 12;
inline constexpr uint8_t kVersion = 0;

enum class FrameType : uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };

// Flag bits, combinable.
inline constexpr uint16_t kFlagSyn = 0x1;
inline constexpr uint16_t kFlagAck = 0x2;
inline constexpr uint16_t kFlagFin = 0x4;
inline constexpr uint16_t kFlagRst = 0x8;

// Go Away codes.
inline constexpr uint32_t kGoAwayNormal = 0;
inline constexpr uint32_t kGoAwayProtocolError = 1;
inline constexpr uint32_t kGoAwayInternalError = 2;

struct FrameHeader {
  FrameType type = FrameType::Data;
  uint16_t flags = 0;
  uint32_t streamId = 0;
  // Data: payload size; WindowUpdate: window increment; Ping: opaque value;
  // GoAway: error code.
  uint32_t length = 0;

  bool Has(uint16_t flag) const { return (flags & flag) != 0; }
  bool operator==(const FrameHeader&) const = default;
};

// Every decode failure is a protocol error of the whole session.
inline const util::Error ErrProtocol = util::Error::New("yamux protocol error");
// "yamux protocol error: <detail>", matching Is(ErrProtocol).
inline util::Error ProtocolError(const std::string& detail) {
  return util::Error::WithCause("yamux protocol error: " + detail, ErrProtocol);
}

std::array<uint8_t, kHeaderSize> EncodeHeader(const FrameHeader& h);

// Decodes and checks one header: version 0, a known type, Data and
// WindowUpdate on a non-zero stream, Ping and GoAway on stream 0.
// `in` must hold at least kHeaderSize bytes (fewer is an error).
util::Result<FrameHeader> DecodeHeader(ByteView in);

std::string Describe(const FrameHeader& h);

}  // namespace lodestash::p2p::yamux
