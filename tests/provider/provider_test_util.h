// Shared pieces of the provider tests: real hosts on loopback, a temporary
// data folder, a log that records its lines, and fakes for the DHT and the
// center's lease list.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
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

// Records every announcement. Hold() makes it a slow DHT: announcements then
// wait until Release() (or until their deadline), so tests can pile work up
// behind them and watch how much runs at once.
class FakeAnnouncer : public Announcer {
 public:
  util::Status ProvideHash(const util::Context& ctx, std::string_view hash) override {
    std::unique_lock lock(mu_);
    hashes_.emplace_back(hash);
    ++inFlight_;
    maxInFlight_ = std::max(maxInFlight_, inFlight_);
    cv_.notify_all();
    bool released = ctx.Wait(cv_, lock, [this] { return !held_; });
    --inFlight_;
    cv_.notify_all();
    if (!released) return *ctx.Err();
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
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // Waits (20 s at most) until n announcements are in progress at once.
  bool WaitInFlight(size_t n) {
    return waitFor([&] { return inFlight_ == n; });
  }
  // Waits (20 s at most) until every hash of `want` has been announced.
  bool WaitAnnounced(const std::set<std::string>& want) {
    return waitFor([&] {
      std::set<std::string> got(hashes_.begin(), hashes_.end());
      return std::includes(got.begin(), got.end(), want.begin(), want.end());
    });
  }
  size_t MaxInFlight() const {
    std::lock_guard lock(mu_);
    return maxInFlight_;
  }

 private:
  template <class Pred>
  bool waitFor(Pred pred) {
    auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), std::chrono::seconds(20));
    std::unique_lock lock(mu_);
    bool ok = ctx.Wait(cv_, lock, pred);
    cancel();
    return ok;
  }

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::string> hashes_;  // guarded by mu_
  int roles_ = 0;                    // guarded by mu_
  bool failHashes_ = false;          // guarded by mu_
  bool held_ = false;                // guarded by mu_
  size_t inFlight_ = 0;              // guarded by mu_
  size_t maxInFlight_ = 0;           // guarded by mu_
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
