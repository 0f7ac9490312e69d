// Request signing between boxes and the center: the signed message is every
// part's UTF-8 bytes followed by one zero byte, signed with pure Ed25519; keys
// and signatures travel as lowercase hex.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/bytes.h"
#include "util/error.h"

namespace lodestash::centerapi {

inline const util::Error ErrInvalidPubkey = util::Error::New("invalid pubkey");
inline const util::Error ErrInvalidSignatureEncoding = util::Error::New("invalid signature encoding");
inline const util::Error ErrSignatureDoesNotVerify = util::Error::New("signature does not verify");
inline const util::Error ErrTimestampOutOfRange = util::Error::New("timestamp out of acceptable range");

// How far a request timestamp may lie behind or ahead of the center's clock.
inline constexpr std::chrono::seconds maxClockSkew{300};

// "ab", "12" -> 61 62 00 31 32 00.
Bytes SignBytes(const std::vector<std::string>& parts);

// 128 lowercase hex characters: the Ed25519 signature of SignBytes(parts)
// under the 64-byte private key (seed followed by public key).
std::string Sign(ByteView signKey, const std::vector<std::string>& parts);

// Checks a hex public key and hex signature over the parts; the errors above
// in the order: key, signature encoding, verification.
util::Status Verify(std::string_view pubkeyHex, std::string_view signatureHex,
                    const std::vector<std::string>& parts);

// Accepts a Unix-seconds timestamp when -maxClockSkew <= now - timestamp <=
// maxClockSkew, measured with now's full precision.
util::Status CheckTimestamp(int64_t timestamp, std::chrono::system_clock::time_point now);

}  // namespace lodestash::centerapi
