// PortMapper: keeps the host's TCP listen port mapped on the NAT gateway and
// reports the external address.
//
//   1. Discovery (within discoverTimeout): NAT-PMP to the default gateway,
//      then UPnP (SSDP search and device description). No gateway is the
//      normal case at home without UPnP, on a server or in a data centre: one
//      log line, and the mapper stays idle.
//   2. Mapping: the external port asked for is the listen port (a conflict
//      makes it try a few random ports in [10000, 65535)), for `lease`,
//      renewed every lease/3 (a gateway that grants only permanent UPnP
//      leases gets one). Each renewal re-reads the external address.
//   3. The mapped address (/ip4/<external ip>/tcp/<external port>) goes to
//      onMapped whenever it changes, and an empty list when the mapping is
//      lost (three failed renewals in a row; then discovery starts over after
//      `retryInterval`). A gateway whose external address is not public (a
//      second NAT behind it) gives no mapped address unless
//      allowPrivateExternal.
//   4. Close removes the mapping (UPnP DeletePortMapping, NAT-PMP lifetime
//      0) within closeTimeout and reports the empty list if it had reported
//      an address.
//
// Runs on a thread of its own; onMapped is called there (and from Close).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "p2p/core/multiaddr.h"
#include "p2p/nat/upnp_gateway.h"
#include "util/context.h"
#include "util/log.h"
#include "util/thread_annotations.h"

namespace lodestash::p2p {

struct PortMapperOptions {
  // The TCP port the host listens on.
  uint16_t port = 0;
  // Receives the mapped external addresses (empty: none). The address
  // manager's SetMapped is the intended receiver. Must not block for long.
  std::function<void(std::vector<Multiaddr>)> onMapped;
  util::Duration lease = std::chrono::seconds(60);
  util::Duration discoverTimeout = std::chrono::seconds(10);
  util::Duration retryInterval = std::chrono::minutes(5);
  util::Duration closeTimeout = std::chrono::seconds(2);
  bool allowPrivateExternal = false;
  // Which protocols to try, and where (tests, unusual networks).
  bool natpmp = true;
  bool upnp = true;
  std::optional<std::string> natpmpGateway;  // default: the default route's
  upnp::DiscoverOptions upnpOptions;
  util::Log log;
};

class PortMapper {
 public:
  static std::unique_ptr<PortMapper> Start(PortMapperOptions opts);
  ~PortMapper();
  PortMapper(const PortMapper&) = delete;
  PortMapper& operator=(const PortMapper&) = delete;

  // The addresses last reported to onMapped.
  std::vector<Multiaddr> Mapped() const;
  // Stops the thread and removes the mapping (see above). Safe to call twice.
  void Close();

  struct Gateway;  // the protocol in use (implementation detail)

 private:
  explicit PortMapper(PortMapperOptions opts);
  void loop();
  std::unique_ptr<Gateway> discover(const util::Context& ctx);
  // Maps (or renews) on `gw`; the mapped address, or an error.
  util::Result<Multiaddr> map(const util::Context& ctx, Gateway& gw);
  void report(std::vector<Multiaddr> addrs);
  // Waits `d` or until closed; false when closed.
  bool sleep(util::Duration d);

  const PortMapperOptions opts_;
  util::Context ctx_;
  util::CancelFunc cancel_;
  std::thread thread_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::vector<Multiaddr> mapped_ GUARDED_BY(mu_);
  // The gateway and external port of the live mapping, for Close.
  std::unique_ptr<Gateway> gateway_ GUARDED_BY(mu_);
  uint16_t external_ GUARDED_BY(mu_) = 0;
};

}  // namespace lodestash::p2p
