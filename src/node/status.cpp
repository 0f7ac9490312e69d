/*
 * Turns a status snapshot or an economy answer into JSON text. The Write functions each append one
 * object to a Writer that belongs to the caller, so objects nest: WriteStatus hands its peers to
 * WritePeerInfo and its files and current upload to the client's own writers. The Encode functions
 * run the matching Write function on a Writer of their own and return its text.
 */
#include "node/status.h"

namespace lodestash::node {

void WritePeerInfo(util::json::Writer& w, const PeerInfo& p) {
  w.BeginObject();
  w.Key("id").String(p.ID);
  w.Key("addrs").StringListOrNull(p.Addrs);
  w.Key("provider_checked").Bool(p.ProviderChecked);
  w.Key("provider").Bool(p.Provider);
  w.Key("is_coordinator").Bool(p.IsCoordinator);
  w.Key("official").Bool(p.Official);
  // Paired with "addrs" by position: conn_kinds[1] describes addrs[1], so neither list may be
  // sorted or filtered on its own.
  w.Key("conn_kinds").StringListOrNull(p.ConnKinds);
  w.EndObject();
}

void WriteStatus(util::json::Writer& w, const Status& s) {
  w.BeginObject();
  w.Key("peer_id").String(s.PeerID);
  w.Key("listen_addrs").StringListOrNull(s.ListenAddrs);
  w.Key("peers");
  // The key is already written, so each branch must add exactly one value.
  if (s.Peers.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const PeerInfo& p : s.Peers) WritePeerInfo(w, p);
    w.EndArray();
  }
  w.Key("uptime_seconds").Double(s.UptimeSecs);
  w.Key("space_folder").String(s.SpaceFolder);
  w.Key("space_used_bytes").Int(s.SpaceUsedBytes);
  w.Key("cache_retention_days").Int(s.CacheRetentionDays);
  w.Key("provider_enabled").Bool(s.ProviderEnabled);
  w.Key("provider_capacity_bytes").Int(s.ProviderCapacityBytes);
  w.Key("provider_used_bytes").Int(s.ProviderUsedBytes);
  w.Key("sync_folder").String(s.SyncFolder);
  w.Key("replicas").Int(s.Replicas);
  w.Key("files");
  if (s.Files.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const client::FileStatus& f : s.Files) client::WriteFileStatus(w, f);
    w.EndArray();
  }
  w.Key("provider_peer_count").Int(s.ProviderPeerCount);
  w.Key("current_upload");
  // The key stays when no upload is running, so a reader finds the same members in every snapshot.
  if (s.CurrentUpload) {
    client::WriteUploadProgress(w, *s.CurrentUpload);
  } else {
    w.Null();
  }
  w.Key("reachability").String(s.Reachability);
  w.EndObject();
}

std::string EncodeStatus(const Status& s) {
  util::json::Writer w(1024);
  WriteStatus(w, s);
  return w.Take();
}

void WriteEconomyStatus(util::json::Writer& w, const EconomyStatus& e) {
  w.BeginObject();
  w.Key("pubkey").String(e.Pubkey);
  w.Key("spendable").Int(e.Spendable);
  w.Key("pending_deposits_total").Int(e.PendingDepositsTotal);
  w.EndObject();
}

std::string EncodeEconomyStatus(const EconomyStatus& e) {
  util::json::Writer w(160);
  WriteEconomyStatus(w, e);
  return w.Take();
}

}  // namespace lodestash::node
