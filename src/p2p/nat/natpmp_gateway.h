// NAT-PMP (RFC 6886) with libnatpmp: the gateway's external address and TCP
// port mappings. The gateway is the default route's unless one is given.
// Every exchange is bounded by the caller's context (libnatpmp's own retries,
// 250 ms doubling, run inside it). The gateway's answers are checked before
// use: an answer of the wrong kind, for another port, or with an unusable
// address or port is refused.
#pragma once

#include <natpmp.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "util/context.h"
#include "util/error.h"
#include "util/thread_annotations.h"

namespace lodestash::p2p::natpmp {

inline constexpr uint16_t kNatPmpPort = 5351;

struct Mapping {
  uint16_t external = 0;
  uint32_t lifetime = 0;  // seconds
};

// The checks of a mapping answer (libnatpmp has decoded the packet):
// a TCP mapping of `internalPort`, a non-zero external port unless it was a
// removal, and a lifetime no longer than asked.
util::Result<Mapping> CheckMappingAnswer(const natpmpresp_t& r, uint16_t internalPort,
                                         uint32_t requestedLifetime);
// The checks of an external address answer: an IPv4 address that is not
// 0.0.0.0; returns its text.
util::Result<std::string> CheckAddressAnswer(const natpmpresp_t& r);

class Gateway {
 public:
  // The gateway at `gatewayIp` (IPv4 text), or the default route's, once it
  // answered an external address request within ctx.
  static util::Result<std::unique_ptr<Gateway>> Discover(const util::Context& ctx,
                                                         std::optional<std::string> gatewayIp);
  ~Gateway();

  util::Result<std::string> ExternalIp(const util::Context& ctx);
  // Maps TCP `internal` to `external` (a wish the gateway may not grant) for
  // `lifetime` seconds; lifetime 0 removes the mapping.
  util::Result<Mapping> Map(const util::Context& ctx, uint16_t internal, uint16_t external,
                            uint32_t lifetime);
  const std::string& Address() const { return address_; }

 private:
  Gateway() = default;
  // Waits for the answer to the pending request.
  util::Result<natpmpresp_t> awaitAnswer(const util::Context& ctx) REQUIRES(mu_);

  std::mutex mu_;  // one exchange at a time
  natpmp_t np_ GUARDED_BY(mu_){};
  std::string address_;
};

}  // namespace lodestash::p2p::natpmp
