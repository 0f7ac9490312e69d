// Explicit deletion of files and folders: a file's chunks that no other
// manifest names are released (they leave the local cache and every holder,
// and every lease paying for them is closed, whatever the holder answered),
// and the manifest goes last.
#include "client/scoped_timeout.h"
#include "client/upkeep.h"
#include "protocol/framing.h"

namespace lodestash::client {

namespace proto = protocol;

// Any error before the removal leaves the manifest in place, so the deletion can be asked for
// again.
util::Status Upkeep::DeleteFile(const util::Context& ctx, const std::string& path) {
  auto man = core_.manifests.Load(path);
  if (!man) return util::Error::Wrap(man.error(), "load manifest for " + path);
  // The path stays marked as being deleted until finisher goes out of scope, which covers the
  // error returns too.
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
    // Without this skip the file's own chunks would all count as shared and none would be
    // released.
    if (other->Path == path) continue;
    shared.insert(other->ChunkHashes.begin(), other->ChunkHashes.end());
  }
  std::vector<std::string> gone;
  for (const auto& hash : man->ChunkHashes) {
    // With chunks {a, b} here and {b, c} in another manifest, only a is released.
    if (!shared.count(hash)) gone.push_back(hash);
  }
  uploader_.releaser().release(ctx, gone);
  if (auto st = core_.manifests.Remove(path); !st) {
    return util::Error::Wrap(st.error(), "remove manifest");
  }
  return util::Ok();
}

// Releases the one hash without looking at the manifests, unlike DeleteFile.
void Upkeep::propagateDelete(const util::Context& ctx, const std::string& hash) {
  uploader_.releaser().release(ctx, {hash});
}

util::Status Upkeep::deleteOn(const util::Context& ctx, const p2p::PeerId& pid,
                              const std::string& hash) {
  return deleteChunkOn(core_, ctx, pid, hash);
}

util::Status deleteChunkOn(clientCore& core, const util::Context& ctx, const p2p::PeerId& pid,
                           const std::string& hash) {
  // One timeout spans opening the stream, the request and the response.
  scopedTimeout t(ctx, core.tuning.deleteTimeout);
  LS_TRY(p2p::StreamPtr s, core.host.NewStream(t.ctx(), pid, proto::kProtocolDelete));
  LS_TRY_STATUS(proto::WriteRequest(t.ctx(), *s, proto::DeleteRequest{hash}));
  proto::DeleteResponse resp;
  LS_TRY_STATUS(proto::ReadResponse(t.ctx(), *s, &resp));
  if (!resp.OK) return util::Errorf("peer refused delete: {}", resp.Error);
  return util::Ok();
}

util::Result<int> Upkeep::DeleteFolder(const util::Context& ctx, const std::string& folderPrefix) {
  LS_TRY(auto list, core_.manifests.List());
  // The slash keeps "docs" from matching "docs2/a"; a file named exactly "docs" still matches.
  const std::string under = folderPrefix + "/";
  int deleted = 0;
  for (const auto& man : list) {
    if (man->Path != folderPrefix && !man->Path.starts_with(under)) continue;
    // Each call lists the manifests anew, so a chunk shared by two files of the folder stays while
    // the first is deleted and goes with the second. A failure is logged and left out of the
    // count, and the loop moves on.
    if (auto st = DeleteFile(ctx, man->Path); !st) {
      core_.log("client: delete {}: {}", man->Path, st.error());
      continue;
    }
    ++deleted;
  }
  return deleted;
}

}  // namespace lodestash::client
