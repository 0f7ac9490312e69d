// Fake NAT gateways on loopback for the port mapping tests: a NAT-PMP
// gateway (UDP port 5351 on a loopback address of its own, so tests running
// at once do not meet) and a UPnP Internet Gateway Device (its description
// and SOAP control over HTTP on 127.0.0.1, and optionally an SSDP responder
// on 239.255.255.250:1900 via the loopback interface). Both record what they
// were asked and can be told to misbehave.
//
// Each runs one thread; every method is thread-safe. Destroying one stops it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/bytes.h"

namespace lodestash::p2p::testing {

// One mapping request as a gateway received it.
struct MappingRequest {
  uint16_t internal = 0;
  uint16_t external = 0;  // asked for
  uint32_t lifetime = 0;  // seconds; 0 = removal
};

class FakeNatPmpGateway {
 public:
  // Binds 127.x.y.z:5351 for some free x.y.z; throws std::runtime_error
  // when it cannot.
  FakeNatPmpGateway();
  ~FakeNatPmpGateway();

  // The gateway's IPv4 address (to force it on the client).
  std::string Address() const;
  void SetExternalIp(const std::string& ip);
  // Grants this external port instead of the one asked for (0: as asked).
  void SetAssignedPort(uint16_t port);
  // Answers every request with these bytes instead (empty: normal answers).
  void SetGarbage(Bytes raw);
  // Mapping requests so far, waiting (up to kWaitLimit) for at least `n`.
  std::vector<MappingRequest> Requests(size_t n = 0) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class FakeUpnpGateway {
 public:
  // Serves HTTP on 127.0.0.1 (ephemeral port); with `ssdp`, also answers
  // SSDP searches arriving on the loopback interface (ssdpListening() says
  // whether that could be set up).
  explicit FakeUpnpGateway(bool ssdp = false);
  ~FakeUpnpGateway();

  std::string DescriptionUrl() const;
  bool SsdpListening() const;
  void SetExternalIp(const std::string& ip);
  // The next `n` AddPortMapping requests fail with this UPnP error code.
  void FailAddPortMapping(int code, int n);
  // Replaces every HTTP answer with these bytes (empty: normal answers); with
  // `endless`, they are sent again and again until the client hangs up.
  void SetGarbage(std::string raw, bool endless = false);
  // Replaces the device description.
  void SetDescription(std::string xml);
  std::vector<MappingRequest> Requests(size_t n = 0) const;
  // External ports of DeletePortMapping requests, waiting for at least `n`.
  std::vector<uint16_t> Deletions(size_t n = 0) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace lodestash::p2p::testing
