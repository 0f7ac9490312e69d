// Shared pieces of the provider tests: real hosts on loopback, a temporary
// data folder, a log that records its lines, and fakes for the DHT and the
// center's lease list.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "crypto/cryptostore.h"
#include "p2p/host/host.h"
#include "p2p/core/keys.h"
#include "protocol/framing.h"
#include "provider/provider.h"
#include "util/testing/log_lines.h"
#include "util/testing/temp_dir.h"

namespace lodestash::provider::testing {

using namespace std::chrono_literals;

using util::testing::LogLines;
using util::testing::TempDir;

class FakeAnnouncer : public Announcer {
 public:
  util::Status ProvideHash(const util::Context&, std::string_view hash) override {
    std::lock_guard lock(mu_);
    hashes_.emplace_back(hash);
    if (failHashes_) return util::Error::New("no peers");
    return util::Ok();
  }
  util::Status ProvideRole(const util::Context&) override {
    std::lock_guard lock(mu_);
    ++roles_;
    return util::Ok();
  }
  std::vector<std::string> Hashes() const {
    std::lock_guard lock(mu_);
    return hashes_;
  }
  int Roles() const {
    std::lock_guard lock(mu_);
    return roles_;
  }
  void FailHashes() {
    std::lock_guard lock(mu_);
    failHashes_ = true;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> hashes_;
  int roles_ = 0;
  bool failHashes_ = false;
};

inline Bytes Block(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed * 31 + i * 7);
  return b;
}
inline std::string HashOf(ByteView b) { return crypto::ContentHash(b); }

inline std::unique_ptr<p2p::Host> LocalHost(uint8_t seedByte) {
  p2p::HostOptions o;
  o.identityKey = p2p::Ed25519PrivateFromSeed(Bytes(32, seedByte));
  o.listenIp = "127.0.0.1";
  auto h = p2p::Host::Create(std::move(o));
  EXPECT_TRUE(h.ok()) << h.error().Message();
  return std::move(*h);
}

struct Deadline {
  util::Context ctx = util::Context::Background();
  util::CancelFunc cancel;
  explicit Deadline(util::Duration d) {
    std::tie(ctx, cancel) = util::WithTimeout(util::Context::Background(), d);
  }
  ~Deadline() { cancel(); }
  operator const util::Context&() const { return ctx; }  // NOLINT
};

// One exchange from `from` to `to`, as the asking sides make them.
template <class Resp, class Req>
util::Result<Resp> Ask(p2p::Host& from, const p2p::Host& to, const char* protocolId, const Req& req) {
  Deadline d(15s);
  LS_TRY(p2p::StreamPtr s, from.NewStream(d, to.ID(), protocolId));
  LS_TRY_STATUS(protocol::WriteRequest(d, *s, req));
  Resp resp;
  LS_TRY_STATUS(protocol::ReadResponse(d, *s, &resp));
  return resp;
}

inline void ConnectTo(p2p::Host& from, const p2p::Host& to) {
  Deadline d(10s);
  auto st = from.Connect(d, p2p::AddrInfo{to.ID(), to.Addrs()});
  ASSERT_TRUE(st) << st.error().Message();
}

}  // namespace lodestash::provider::testing
