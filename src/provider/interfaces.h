// What the provider needs of the DHT and of the center, as small interfaces
// so that the service can be built and tested without either.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "centerapi/types.h"
#include "util/context.h"
#include "util/error.h"

namespace lodestash::provider {

// Announcements on the DHT. Each call is made with its own deadline.
class Announcer {
 public:
  virtual ~Announcer() = default;
  // Announces this box as a holder of one block (hex content hash).
  virtual util::Status ProvideHash(const util::Context& ctx, std::string_view hash) = 0;
  // Announces this box's storage provider role.
  virtual util::Status ProvideRole(const util::Context& ctx) = 0;
};

// The center's list of the leases in which this box is the provider, in the
// center's order.
class LeaseLister {
 public:
  virtual ~LeaseLister() = default;
  virtual util::Result<std::vector<centerapi::LeaseStatus>> LeasesForProvider(
      const util::Context& ctx) = 0;
};

// The center's accounts: whether a signing public key (64 lowercase hex
// characters) has an account. An error when the center could not answer.
class AccountDirectory {
 public:
  virtual ~AccountDirectory() = default;
  virtual util::Result<bool> HasAccount(const util::Context& ctx, const std::string& pubkeyHex) = 0;
};

}  // namespace lodestash::provider
