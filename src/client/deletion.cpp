// Explicit deletion of files and folders: a file's chunks that no other
// manifest names leave the local cache and every listed holder, the billing
// lease of each holder that deleted is closed, the replicas are forgotten,
// and the manifest goes last.
#include "client/scoped_timeout.h"
#include "client/upkeep.h"
#include "protocol/framing.h"

namespace lodestash::client {

namespace proto = protocol;

util::Status Upkeep::DeleteFile(const util::Context& ctx, const std::string& path) {
  auto man = core_.manifests.Load(path);
  if (!man) return util::Error::Wrap(man.error(), "load manifest for " + path);
  deleting_.start(path);
  struct finish {
    deletingSet& set;
    const std::string& path;
    ~finish() { set.finish(path); }
  } finisher{deleting_, path};

  auto list = core_.manifests.List();
  if (!list) return util::Error::Wrap(list.error(), "list manifests");
  std::set<std::string> shared;
  for (const auto& other : *list) {
    if (other->Path == path) continue;
    shared.insert(other->ChunkHashes.begin(), other->ChunkHashes.end());
  }
  for (const auto& hash : man->ChunkHashes) {
    if (shared.count(hash)) continue;
    if (auto st = core_.localCache->Delete(hash); !st) {
      core_.log("client: delete chunk {} for {}: {}", hash, path, st.error());
    }
    propagateDelete(ctx, hash);
  }
  if (auto st = core_.manifests.Remove(path); !st) {
    return util::Error::Wrap(st.error(), "remove manifest");
  }
  return util::Ok();
}

void Upkeep::propagateDelete(const util::Context& ctx, const std::string& hash) {
  for (const auto& text : uploader_.repl().confirmedPeers(hash)) {
    auto pid = p2p::PeerId::Parse(text);
    if (!pid) continue;
    if (core_.host.ConnectednessTo(*pid) != p2p::Connectedness::Connected) {
      scopedTimeout t(ctx, core_.tuning.holderConnectTimeout);
      (void)core_.host.Connect(t.ctx(), p2p::AddrInfo{*pid, {}});
    }
    if (auto st = deleteOn(ctx, *pid, hash); !st) {
      core_.log("client: propagate delete of {} to {}: {}", hash, text, st.error());
      continue;
    }
    closeLeaseIfBilled(ctx, hash, text);
  }
  if (auto st = uploader_.repl().forget(hash); !st) {
    core_.log("client: forget replication state for {}: {}", hash, st.error());
  }
}

util::Status Upkeep::deleteOn(const util::Context& ctx, const p2p::PeerId& pid,
                              const std::string& hash) {
  scopedTimeout t(ctx, core_.tuning.deleteTimeout);
  LS_TRY(p2p::StreamPtr s, core_.host.NewStream(t.ctx(), pid, proto::kProtocolDelete));
  LS_TRY_STATUS(proto::WriteRequest(t.ctx(), *s, proto::DeleteRequest{hash}));
  proto::DeleteResponse resp;
  LS_TRY_STATUS(proto::ReadResponse(t.ctx(), *s, &resp));
  if (!resp.OK) return util::Errorf("peer refused delete: {}", resp.Error);
  return util::Ok();
}

util::Result<int> Upkeep::DeleteFolder(const util::Context& ctx, const std::string& folderPrefix) {
  LS_TRY(auto list, core_.manifests.List());
  const std::string under = folderPrefix + "/";
  int deleted = 0;
  for (const auto& man : list) {
    if (man->Path != folderPrefix && !man->Path.starts_with(under)) continue;
    if (auto st = DeleteFile(ctx, man->Path); !st) {
      core_.log("client: delete {}: {}", man->Path, st.error());
      continue;
    }
    ++deleted;
  }
  return deleted;
}

}  // namespace lodestash::client
