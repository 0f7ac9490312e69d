// The center client as the provider's source of its leases.
#pragma once

#include <memory>

#include "centerapi/client.h"
#include "provider/interfaces.h"

namespace lodestash::provider {

class CenterLeases : public LeaseLister {
 public:
  explicit CenterLeases(std::shared_ptr<const centerapi::Client> client) : client_(std::move(client)) {}
  util::Result<std::vector<centerapi::LeaseStatus>> LeasesForProvider(const util::Context& ctx) override {
    LS_TRY(auto resp, client_->LeasesForProvider(ctx));
    return std::move(resp.leases);
  }

 private:
  std::shared_ptr<const centerapi::Client> client_;
};

}  // namespace lodestash::provider
