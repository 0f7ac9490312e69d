// A provider killed with SIGKILL while peers store blocks into it: every
// block it acknowledged is there, whole, with its owner record; no block
// file is ever partial; and the owner records name only blocks it holds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "provider_test_util.h"
#include "util/testing/killed_child.h"

namespace lodestash::provider {
namespace {

using namespace testing;
namespace proto = protocol;
namespace fs = std::filesystem;

constexpr int kStorers = 8;

// Child: a provider on one host, and kStorers threads on another host that
// store fresh 64 KiB blocks into it. The first line is the storing peer's ID,
// then one line per acknowledged store: "<hash>\n".
[[noreturn]] void RunProvider(const fs::path& dir, int ackFd) {
  auto a = LocalHost(1), b = LocalHost(2);
  auto store = storage::BlockStore::Open(dir / "provided", -1);
  if (!store) _exit(2);
  ProviderDeps deps;
  deps.host = a.get();
  deps.store = std::shared_ptr<storage::BlockStore>(std::move(*store));
  deps.ownersPath = dir / "provided.owners.json";
  deps.rootIndexPath = dir / "rootindex_store.json";
  auto prov = Provider::New(std::move(deps));
  if (!b->Connect(TestDeadline(), InfoOf(*a))) _exit(3);
  auto report = [&](const std::string& line) {
    if (write(ackFd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(4);
  };
  report(b->ID().ToString() + "\n");
  std::vector<std::thread> threads;
  for (int t = 0; t < kStorers; ++t) {
    threads.emplace_back([&, t] {
      for (uint32_t i = 0;; ++i) {
        Bytes data = Block(64 << 10, static_cast<uint8_t>(t));
        std::memcpy(data.data(), &i, sizeof i);
        std::string h = HashOf(data);
        auto r = Ask<proto::StoreResponse>(*b, *a, proto::kProtocolStore,
                                           proto::StoreRequest{h, std::move(data)});
        if (!r || !r->OK) _exit(5);
        report(h + "\n");
      }
    });
  }
  for (auto& th : threads) th.join();
  _exit(6);
}

TEST(ProviderCrashTest, EveryAcknowledgedBlockSurvivesAKillWhole) {
  for (size_t killAfter : {40, 160}) {
    SCOPED_TRACE(killAfter);
    TempDir dir;  // a real file system: syncs really happen
    auto run =
        util::testing::RunKilledChild([&](int fd) { RunProvider(dir.path(), fd); }, killAfter + 1);
    ASSERT_FALSE(run.stalled) << "the child stalled";
    ASSERT_TRUE(run.diedBySigkill) << run.status;
    ASSERT_FALSE(run.lines.empty());
    const std::string& storer = run.lines.front();
    auto store = storage::BlockStore::Open(dir.path() / "provided", -1);
    ASSERT_TRUE(store.ok());
    auto owners = loadOwners(dir.path() / "provided.owners.json");
    ASSERT_TRUE(owners.ok()) << owners.error().Message();
    int acknowledged = 0;
    for (size_t i = 1; i < run.lines.size(); ++i) {
      const std::string& h = run.lines[i];
      ++acknowledged;
      auto data = (*store)->Get(h);
      ASSERT_TRUE(data.ok()) << "acknowledged block " << h << " was lost";
      EXPECT_EQ(HashOf(*data), h);
      auto it = owners->find(h);
      ASSERT_NE(it, owners->end()) << "owner of acknowledged block " << h << " was lost";
      EXPECT_EQ(it->second, storer);
    }
    EXPECT_GE(acknowledged, static_cast<int>(killAfter));
    // Whatever else the kill left: whole blocks only, and owners of held blocks.
    auto names = (*store)->List();
    ASSERT_TRUE(names.ok());
    for (const std::string& name : *names) {
      auto data = (*store)->Get(name);
      ASSERT_TRUE(data.ok());
      EXPECT_EQ(HashOf(*data), name) << "a partial block is visible";
    }
    for (const auto& [hash, owner] : *owners) {
      EXPECT_TRUE((*store)->Has(hash)) << "owner record without its block: " << hash;
    }
  }
}

}  // namespace
}  // namespace lodestash::provider
