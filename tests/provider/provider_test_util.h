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
#include "crypto/ed25519.h"
#include "p2p/host/host.h"
#include "p2p/testing/local_host.h"
#include "protocol/framing.h"
#include "provider/provider.h"
#include "util/testing/deadline.h"
#include "util/testing/log_lines.h"
#include "util/testing/temp_dir.h"

namespace lodestash::provider::testing {

using namespace std::chrono_literals;

using p2p::testing::InfoOf;
using p2p::testing::LocalHost;
using util::testing::LogLines;
using util::testing::TempDir;
using util::testing::TestDeadline;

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
    cv_.notify_all();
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
  // Waits (kWaitLimit at most) until n announcements are in progress at once.
  bool WaitInFlight(size_t n) {
    return waitFor([&] { return inFlight_ == n; });
  }
  // Waits (kWaitLimit at most) until the role has been announced n times.
  bool WaitRoles(int n) {
    return waitFor([&] { return roles_ >= n; });
  }
  // Waits (kWaitLimit at most) until every hash of `want` has been announced.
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
    std::unique_lock lock(mu_);
    return TestDeadline().Wait(cv_, lock, pred);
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

// A center's account directory: the keys it knows, counting the questions.
class FakeAccounts : public AccountDirectory {
 public:
  util::Result<bool> HasAccount(const util::Context&, const std::string& pubkeyHex) override {
    std::lock_guard lock(mu_);
    ++asked_;
    if (down_) return util::Error::New("center unreachable");
    return known_.count(pubkeyHex) > 0;
  }
  void Add(const std::string& pubkeyHex) {
    std::lock_guard lock(mu_);
    known_.insert(pubkeyHex);
  }
  void SetDown(bool down) {
    std::lock_guard lock(mu_);
    down_ = down;
  }
  int Asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  mutable std::mutex mu_;
  std::set<std::string> known_;  // guarded by mu_
  bool down_ = false;            // guarded by mu_
  int asked_ = 0;                // guarded by mu_
};

inline Bytes Block(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed * 31 + i * 7);
  return b;
}
inline std::string HashOf(ByteView b) { return crypto::ContentHash(b); }

// One exchange from `from` to `to`, as the asking sides make them.
template <class Resp, class Req>
util::Result<Resp> Ask(p2p::Host& from, const p2p::Host& to, const char* protocolId,
                       const Req& req) {
  auto d = TestDeadline();
  LS_TRY(p2p::StreamPtr s, from.NewStream(d, to.ID(), protocolId));
  LS_TRY_STATUS(protocol::WriteRequest(d, *s, req));
  Resp resp;
  LS_TRY_STATUS(protocol::ReadResponse(d, *s, &resp));
  return resp;
}

// A root index record signed with key (a 64-byte Ed25519 private key).
inline protocol::RootIndexStoreRequest SignedIndex(const Bytes& key, uint64_t seq, Bytes payload) {
  auto sig = crypto::Sign(key, protocol::RootIndexSignedMessage(seq, payload));
  return {crypto::PublicKeyOf(key), seq, std::move(payload), std::move(sig)};
}
inline protocol::RootIndexStoreRequest SignedIndex(const Bytes& key, uint64_t seq,
                                                   const std::string& payload) {
  return SignedIndex(key, seq, ToBytes(payload));
}

inline void ConnectTo(p2p::Host& from, const p2p::Host& to) {
  auto st = from.Connect(TestDeadline(), InfoOf(to));
  ASSERT_TRUE(st) << st.error().Message();
}

}  // namespace lodestash::provider::testing
