// The center client as the provider's source of its leases and of the
// accounts the center knows (through the ranks query, which answers only for
// keys that have an account).
#pragma once

#include <memory>

#include "centerapi/client.h"
#include "provider/interfaces.h"

namespace lodestash::provider {

class CenterLeases : public LeaseLister, public AccountDirectory {
 public:
  explicit CenterLeases(std::shared_ptr<const centerapi::Client> client)
      : client_(std::move(client)) {}
  util::Result<std::vector<centerapi::LeaseStatus>> LeasesForProvider(
      const util::Context& ctx) override {
    LS_TRY(auto resp, client_->LeasesForProvider(ctx));
    return std::move(resp.leases);
  }
  util::Result<bool> HasAccount(const util::Context& ctx, const std::string& pubkeyHex) override {
    LS_TRY(auto ranks, client_->GetRanks(ctx, {pubkeyHex}));
    return ranks.count(pubkeyHex) > 0;
  }

 private:
  std::shared_ptr<const centerapi::Client> client_;
};

}  // namespace lodestash::provider
