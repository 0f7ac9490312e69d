// The box's status snapshot and its economy answer, as the user interface
// shows them, with their JSON forms: members in the order declared, every
// empty list written as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/status.h"
#include "util/json.h"

namespace lodestash::node {

// One connected peer.
struct PeerInfo {
  std::string ID;                  // base58
  std::vector<std::string> Addrs;  // remote multiaddr of each open connection
  bool ProviderChecked = false;    // the client has probed it
  bool Provider = false;           // the probe found that it offers storage
  bool IsCoordinator = false;      // on the center's bootstrap list, not official
  bool Official = false;           // on the client's official roster
  // How each connection of Addrs (same order) reaches the peer: "direct",
  // "hole-punched" or "relayed".
  std::vector<std::string> ConnKinds;

  bool operator==(const PeerInfo&) const = default;
};

struct Status {
  std::string PeerID;
  std::vector<std::string> ListenAddrs;
  std::vector<PeerInfo> Peers;  // in the host's order, each peer once
  double UptimeSecs = 0;
  std::string SpaceFolder;  // the "cache" folder of the data directory
  int64_t SpaceUsedBytes = 0;
  int64_t CacheRetentionDays = 0;
  bool ProviderEnabled = false;
  int64_t ProviderCapacityBytes = 0;  // 0 unless the provider role is enabled
  int64_t ProviderUsedBytes = 0;
  std::string SyncFolder;
  int64_t Replicas = 0;
  // Empty without a client or when the client reports an error.
  std::vector<client::FileStatus> Files;
  int64_t ProviderPeerCount = 0;
  std::optional<client::UploadProgress> CurrentUpload;
  // Whether the internet can reach this box, as AutoNAT last decided:
  // "unknown", "public" or "private".
  std::string Reachability = "unknown";
};

struct EconomyStatus {
  std::string Pubkey;  // 64 lowercase hex characters
  int64_t Spendable = 0;
  int64_t PendingDepositsTotal = 0;
};

void WritePeerInfo(util::json::Writer& w, const PeerInfo& p);
void WriteStatus(util::json::Writer& w, const Status& s);
std::string EncodeStatus(const Status& s);
void WriteEconomyStatus(util::json::Writer& w, const EconomyStatus& e);
std::string EncodeEconomyStatus(const EconomyStatus& e);

}  // namespace lodestash::node
