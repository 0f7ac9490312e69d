// mDNS discovery on the local network: answers queries for this host and
// connects to every other box that announces itself, under the service name
// "lodestash-mdns-v1".
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "p2p/host/host.h"
#include "p2p/discovery/mdns_records.h"
#include "util/context.h"
#include "util/log.h"
#include "util/log_limiter.h"

namespace lodestash::p2p {

struct MdnsOptions {
  // Multicast group and port; tests may move them off the standard ones.
  // When the port is the standard one and LODESTASH_MDNS_PORT is set, that
  // port is used instead, so that test networks started side by side on one
  // machine do not find each other (or the boxes a developer is running).
  std::string group = "224.0.0.251";
  uint16_t port = 5353;
  // First re-query after this; each later gap grows 1.5 to 2.5 times, capped.
  util::Duration firstInterval = std::chrono::seconds(4);
  util::Duration maxInterval = std::chrono::seconds(60);
  // A peer is connected to again at most this often.
  util::Duration rediscoverAfter = std::chrono::minutes(2);
  // After a failed connect the peer may be tried again this soon, when it is
  // heard again (a peer that was busy or still starting is not lost for
  // rediscoverAfter).
  util::Duration retryFailedAfter = std::chrono::seconds(5);
  // Most connection attempts running at once.
  size_t maxConnecting = 8;
};

class MdnsService {
 public:
  ~MdnsService();
  // Stops answering and querying and waits for the service's threads.
  void Close();

 private:
  friend util::Result<std::unique_ptr<MdnsService>> StartMDNS(Host&, util::Log, MdnsOptions);
  MdnsService(Host& host, util::Log log, MdnsOptions opts);
  util::Status open();
  void sendTo(ByteView packet, const sockaddr_in* unicastTo);
  void sendQueries();
  void receiveLoop();
  void queryLoop();
  void handle(ByteView packet, const sockaddr_in& from);
  void found(const AddrInfo& peer);

  Host& host_;
  const util::Log log_;
  // Announcements come from anyone on the network: the lines they cause are
  // rate-limited.
  const util::LogLimiter limited_;
  const MdnsOptions opts_;
  mdns::Self self_;
  int fd_ = -1;
  std::vector<uint32_t> ifaces_;  // IPv4 addresses of the multicast interfaces joined
  std::pair<util::Context, util::CancelFunc> life_;
  std::thread receiver_, querier_;

  std::mutex mu_;
  std::map<PeerId, std::chrono::steady_clock::time_point> handled_;  // guarded by mu_
  std::condition_variable connectDone_;                              // signalled with mu_
  size_t connecting_ = 0;                                            // guarded by mu_
  bool closed_ = false;                                              // guarded by mu_
};

// Starts mDNS on the host; fails with "start mdns: %w" when the socket cannot
// be opened. Close the service (or destroy it) before the host.
util::Result<std::unique_ptr<MdnsService>> StartMDNS(Host& host, util::Log log,
                                                     MdnsOptions opts = {});

}  // namespace lodestash::p2p
