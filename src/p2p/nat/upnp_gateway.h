// A UPnP Internet Gateway Device: found by SSDP (miniupnpc), described by its
// device description (parsed by miniupnpc), driven by SOAP actions on its
// WANIPConnection or WANPPPConnection service. Every HTTP exchange is bounded
// (upnp_http.h) and the gateway's answers are checked before use:
//   - the service type must be WANIPConnection:N or WANPPPConnection:N;
//   - the control URL must be on the host that served the description, so a
//     description cannot aim our requests at a third party;
//   - an external address must be an IPv4 address.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "p2p/nat/upnp_http.h"
#include "util/context.h"
#include "util/error.h"

namespace lodestash::p2p::upnp {

// No gateway answered the search, or none offers a WAN connection service.
inline const util::Error ErrNoGateway = util::Error::New("upnp: no internet gateway device");

// What a device description offers, resolved against its URL.
struct IgdService {
  Url control;
  std::string serviceType;
};
util::Result<IgdService> ParseDescription(std::string_view xml, std::string_view descUrl);

// A SOAP answer: the value of `name`, or the gateway's UPnP error.
struct SoapAnswer {
  std::optional<std::string> value;
  std::optional<int> errorCode;  // a SOAP fault's UPnP error code
  std::string errorText;
};
SoapAnswer ParseSoapAnswer(std::string_view body, const char* name);

// UPnP error codes that change what we do.
inline constexpr int kUpnpConflict = 718;             // ConflictInMappingEntry
inline constexpr int kUpnpOnlyPermanentLeases = 725;  // OnlyPermanentLeasesSupported

// A failed action, with the gateway's error code when it sent one.
struct ActionError {
  int code = 0;
};

struct DiscoverOptions {
  // How long the SSDP search waits for answers.
  std::chrono::milliseconds ssdpWait{2000};
  // The interface address SSDP searches on ("" for the default).
  std::string multicastIf;
  // Skips SSDP: the device description's URL.
  std::string descriptionUrl;
  // Devices whose description is fetched, at most.
  size_t maxDevices = 4;
};

class Gateway {
 public:
  // Searches (or takes opts.descriptionUrl) and returns the first device
  // with a WAN connection service. ErrNoGateway when none.
  static util::Result<std::unique_ptr<Gateway>> Discover(const util::Context& ctx,
                                                         const DiscoverOptions& opts);
  static util::Result<std::unique_ptr<Gateway>> FromDescription(const util::Context& ctx,
                                                                const std::string& url);

  util::Result<std::string> ExternalIp(const util::Context& ctx);
  // Maps TCP `external` to `internal` on LocalIp() for `leaseSeconds` (0:
  // no expiry). Failures carry ActionError with the gateway's code.
  util::Status AddPortMapping(const util::Context& ctx, uint16_t external, uint16_t internal,
                              uint32_t leaseSeconds);
  util::Status DeletePortMapping(const util::Context& ctx, uint16_t external);

  // Our address as the gateway sees it: the internal client of mappings.
  const std::string& LocalIp() const { return localIp_; }
  const std::string& Address() const { return service_.control.host; }

 private:
  Gateway(IgdService service, std::string localIp)
      : service_(std::move(service)), localIp_(std::move(localIp)) {}
  util::Result<SoapAnswer> action(const util::Context& ctx, const char* name,
                                  const std::string& args, const char* want);

  const IgdService service_;
  const std::string localIp_;
};

}  // namespace lodestash::p2p::upnp
