// Explicit deletion of files and folders: a file's chunks that no other
// manifest names leave the local cache and every listed holder, the billing
// lease of each holder that deleted is closed, the replicas are forgotten,
// and the manifest goes last.
#include "client/client.h"
#include "client/scoped_timeout.h"
#include "protocol/framing.h"

namespace lodestash::client {

namespace proto = protocol;

util::Status Client::DeleteFile(const util::Context& ctx, const std::string& path) {
  auto man = loadManifest(path);
  if (!man) return util::Error::Wrap(man.error(), "load manifest for " + path);
  deleting_.start(path);
  struct finish {
    deletingSet& set;
    const std::string& path;
    ~finish() { set.finish(path); }
  } finisher{deleting_, path};

  auto list = listManifests();
  if (!list) return util::Error::Wrap(list.error(), "list manifests");
  std::set<std::string> shared;
  for (const auto& other : *list) {
    if (other->Path == path) continue;
    shared.insert(other->ChunkHashes.begin(), other->ChunkHashes.end());
  }
  for (const auto& hash : man->ChunkHashes) {
    if (shared.count(hash)) continue;
    if (auto st = localCache_->Delete(hash); !st) {
      log_("client: delete chunk {} for {}: {}", hash, path, st.error());
    }
    propagateDelete(ctx, hash);
  }
  if (auto st = manifests_.Remove(path); !st) {
    return util::Error::Wrap(st.error(), "remove manifest");
  }
  return util::Ok();
}

void Client::propagateDelete(const util::Context& ctx, const std::string& hash) {
  for (const auto& text : repl_->confirmedPeers(hash)) {
    auto pid = p2p::PeerId::Parse(text);
    if (!pid) continue;
    if (h_.ConnectednessTo(*pid) != p2p::Connectedness::Connected) {
      scopedTimeout t(ctx, tuning_.holderConnectTimeout);
      (void)h_.Connect(t.ctx(), p2p::AddrInfo{*pid, {}});
    }
    if (auto st = deleteOn(ctx, *pid, hash); !st) {
      log_("client: propagate delete of {} to {}: {}", hash, text, st.error());
      continue;
    }
    closeLeaseIfBilled(ctx, hash, text);
  }
  if (auto st = repl_->forget(hash); !st) {
    log_("client: forget replication state for {}: {}", hash, st.error());
  }
}

util::Status Client::deleteOn(const util::Context& ctx, const p2p::PeerId& pid,
                              const std::string& hash) {
  scopedTimeout t(ctx, tuning_.deleteTimeout);
  LS_TRY(p2p::StreamPtr s, h_.NewStream(t.ctx(), pid, proto::kProtocolDelete));
  LS_TRY_STATUS(proto::WriteRequest(t.ctx(), *s, proto::DeleteRequest{hash}));
  proto::DeleteResponse resp;
  LS_TRY_STATUS(proto::ReadResponse(t.ctx(), *s, &resp));
  if (!resp.OK) return util::Errorf("peer refused delete: {}", resp.Error);
  return util::Ok();
}

util::Result<int> Client::DeleteFolder(const util::Context& ctx, const std::string& folderPrefix) {
  LS_TRY(auto list, listManifests());
  const std::string under = folderPrefix + "/";
  int deleted = 0;
  for (const auto& man : list) {
    if (man->Path != folderPrefix && !man->Path.starts_with(under)) continue;
    if (auto st = DeleteFile(ctx, man->Path); !st) {
      log_("client: delete {}: {}", man->Path, st.error());
      continue;
    }
    ++deleted;
  }
  return deleted;
}

}  // namespace lodestash::client
