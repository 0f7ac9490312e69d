/*
 * Frames a list of strings into bytes, signs or verifies them with Ed25519, and judges timestamps;
 * Sign() and Verify() share SignBytes(), so both sides see the same bytes, while Verify() leaves
 * the age of a request to CheckTimestamp().
 */
#include "centerapi/sign.h"

#include "crypto/ed25519.h"
#include "util/hex.h"

namespace lodestash::centerapi {

Bytes SignBytes(const std::vector<std::string>& parts) {
  Bytes out;
  for (const auto& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
    // The terminator keeps {"ab", "c"} and {"a", "bc"} apart, which plain joining would merge.
    out.push_back(0);
  }
  return out;
}

std::string Sign(ByteView signKey, const std::vector<std::string>& parts) {
  return util::HexEncode(crypto::Sign(signKey, SignBytes(parts)));
}

util::Status Verify(std::string_view pubkeyHex, std::string_view signatureHex,
                    const std::vector<std::string>& parts) {
  auto pub = util::HexDecode(pubkeyHex);
  if (!pub || pub->size() != crypto::kEd25519PublicKeySize) return ErrInvalidPubkey;
  auto sig = util::HexDecode(signatureHex);
  if (!sig) return ErrInvalidSignatureEncoding;
  if (!crypto::Verify(*pub, SignBytes(parts), *sig)) return ErrSignatureDoesNotVerify;
  return util::Ok();
}

util::Status CheckTimestamp(int64_t timestamp, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // Compare in seconds first so that extreme timestamps cannot overflow the
  // nanosecond arithmetic below.
  int64_t nowSec = duration_cast<seconds>(now.time_since_epoch()).count();
  // Twice the skew is only a coarse filter: 600 s either way, wide enough that the fraction cut
  // off in nowSec rejects nothing the exact check accepts.
  if (timestamp < nowSec - 2 * maxClockSkew.count() || timestamp > nowSec + 2 * maxClockSkew.count()) {
    return ErrTimestampOutOfRange;
  }
  auto d = now - system_clock::time_point(seconds(timestamp));
  if (d < -maxClockSkew || d > maxClockSkew) return ErrTimestampOutOfRange;
  return util::Ok();
}

}  // namespace lodestash::centerapi
