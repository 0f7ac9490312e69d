// Building the client from its components, and the operations that combine
// them.
#include "client/client.h"

#include "client/file_reader.h"
#include "util/format.h"

namespace lodestash::client {

std::unique_ptr<Client> Client::New(ClientDeps deps) {
  return std::unique_ptr<Client>(new Client(std::move(deps)));
}

Client::Client(ClientDeps deps)
    : core_(deps),
      exchanges_(core_),
      candidates_(core_, exchanges_),
      uploader_(core_, candidates_, exchanges_),
      reader_(core_, uploader_.repl(), exchanges_, deps.cacheRetentionDays),
      rootIndex_(core_, candidates_),
      upkeep_(core_, candidates_, uploader_, reader_, rootIndex_),
      status_(core_, uploader_, reader_, upkeep_) {}

Client::~Client() = default;

util::Result<FileStatus> Client::UploadFile(const util::Context& ctx, const std::string& name,
                                            ByteSource& r, int64_t sizeHint) {
  LS_TRY(FileManifest man, uploader_.UploadFile(ctx, name, r, sizeHint));
  FileStatus status = status_.fileStatus(man);
  core_.log("DEBUG UploadFile: done name={} fully_replicated={} official={}/{} p2p={}/{}",
            util::Quote(name), status.FullyReplicated, status.OfficialReplicas,
            status.OfficialTarget, status.P2PReplicas, status.P2PTarget);
  return status;
}

util::Result<std::vector<FileManifest>> Client::ListManifests() {
  LS_TRY(auto list, core_.manifests.List());
  std::vector<FileManifest> out;
  out.reserve(list.size());
  for (const auto& m : list) out.push_back(*m);
  return out;
}

}  // namespace lodestash::client
