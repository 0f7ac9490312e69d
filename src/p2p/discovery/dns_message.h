// DNS messages (RFC 1035) as multicast DNS uses them: encoding without name
// compression, and a bounded decoder that survives any input (compression
// loops, truncation, absurd counts) with an error instead of a crash.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/bytes.h"
#include "util/error.h"

namespace lodestash::p2p::dns {

enum Type : uint16_t { kA = 1, kPTR = 12, kTXT = 16, kAAAA = 28, kSRV = 33 };
inline constexpr uint16_t kClassIN = 1;
// Top bit of a question's class: "unicast response wanted" (QU).
inline constexpr uint16_t kUnicastResponseBit = 0x8000;
// Top bit of a record's class in mDNS: "cache flush".
inline constexpr uint16_t kCacheFlushBit = 0x8000;
inline constexpr uint16_t kFlagResponse = 0x8000;
inline constexpr uint16_t kFlagAuthoritative = 0x0400;

// Largest message accepted (the biggest UDP datagram an mDNS peer may send).
inline constexpr size_t kMaxMessageSize = 9000;

struct Question {
  std::string name;  // dotted, without the final dot: "lodestash-mdns-v1.local"
  uint16_t type = kPTR;
  uint16_t qclass = kClassIN;
};

struct Record {
  std::string name;
  uint16_t type = 0;
  uint16_t rclass = kClassIN;
  uint32_t ttl = 0;
  // Decoded rdata, by type: PTR and SRV set `target`; SRV also the three
  // numbers; TXT sets `txt`; A and AAAA set `ip` (4 or 16 bytes). Other types
  // keep only `raw`.
  std::string target;
  uint16_t priority = 0, weight = 0, port = 0;
  std::vector<std::string> txt;
  Bytes ip;
  Bytes raw;
};

struct Message {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;

  bool IsResponse() const { return flags & kFlagResponse; }
};

// Encodes `m`; fails on a label over 63 bytes, a name over 255, a TXT string
// over 255 or a message over kMaxMessageSize.
util::Result<Bytes> Encode(const Message& m);
util::Result<Message> Decode(ByteView packet);

// Case-insensitive comparison of DNS names (ASCII letters only fold).
bool NameEquals(std::string_view a, std::string_view b);

}  // namespace lodestash::p2p::dns
