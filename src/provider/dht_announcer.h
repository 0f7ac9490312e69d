// The box's DHT as the provider's announcer: block names become chunk keys,
// the role becomes the shared provider role key.
#pragma once

#include <memory>

#include "p2p/discovery/dht_keys.h"
#include "provider/interfaces.h"

namespace lodestash::provider {

class DHTAnnouncer : public Announcer {
 public:
  explicit DHTAnnouncer(std::shared_ptr<p2p::DHT> dht) : dht_(std::move(dht)) {}
  util::Status ProvideHash(const util::Context& ctx, std::string_view hash) override {
    return p2p::ProvideHash(ctx, *dht_, hash);
  }
  util::Status ProvideRole(const util::Context& ctx) override { return p2p::ProvideRole(ctx, *dht_); }

 private:
  std::shared_ptr<p2p::DHT> dht_;
};

}  // namespace lodestash::provider
