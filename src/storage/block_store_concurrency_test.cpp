// Many threads on one store: the account must stay equal to what is on disk
// and within capacity, and every block must be whole.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <shared_mutex>
#include <thread>

#include "storage/block_store.h"
#include "util/testing/temp_dir.h"

namespace lodestash::storage {
namespace {

namespace fs = std::filesystem;

constexpr int kNames = 12;
constexpr int64_t kCapacity = 16000;

std::string Name(int i) { return fmt::format("{:064x}", 0xc0c0 + i); }
// Each name has one fixed content (as content-addressed blocks do).
Bytes Content(int i) { return Bytes(1000 + 250 * static_cast<size_t>(i % 8), static_cast<uint8_t>(i)); }

TEST(BlockStoreConcurrencyTest, AccountMatchesDiskUnderContention) {
  util::testing::TempDir tmp("block-store-conc-");
  const fs::path& dir = tmp.path();
  auto opened = BlockStore::Open(dir / "blocks", kCapacity);
  ASSERT_TRUE(opened.ok());
  BlockStore& s = **opened;

  // Operations run under a shared lock; the capacity check takes it
  // exclusively so that it reads the two counters of one moment.
  std::shared_mutex quiesce;
  std::atomic<bool> overCapacity{false};
  std::atomic<int> puts{0}, refusals{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < 200; ++i) {
        int n = static_cast<int>(rng() % kNames);
        Bytes data = Content(n);
        auto now = Clock::now();
        std::shared_lock opLock(quiesce);
        switch (rng() % 4) {
          case 0:
            if (!s.Reserve(Name(n), static_cast<int64_t>(data.size()), now).ok()) ++refusals;
            [[fallthrough]];
          case 1: {
            auto st = s.Put(Name(n), data);
            if (st.ok()) {
              ++puts;
            } else {
              EXPECT_TRUE(util::Is(st.error(), ErrCapacityExceeded)) << st.error().Message();
              ++refusals;
            }
            break;
          }
          case 2:
            EXPECT_TRUE(s.Delete(Name(n)).ok());
            break;
          default: {
            auto got = s.Get(Name(n));
            if (got.ok()) EXPECT_EQ(*got, data);  // never a half-written block
            else EXPECT_TRUE(util::Is(got.error(), ErrNotFound));
          }
        }
        opLock.unlock();
        if (i % 16 == 0) {
          std::unique_lock checkLock(quiesce);
          if (s.Usage().used + s.Reserved(Clock::now()) > kCapacity) overCapacity = true;
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_FALSE(overCapacity);
  EXPECT_GT(puts, 0);
  int64_t onDisk = 0;
  auto names = s.List();
  ASSERT_TRUE(names.ok());
  for (const auto& name : *names) {
    auto got = s.Get(name);
    ASSERT_TRUE(got.ok());
    onDisk += static_cast<int64_t>(got->size());
  }
  for (const auto& e : fs::directory_iterator(dir / "blocks")) {
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
  }
  EXPECT_EQ(s.Usage().used, onDisk);
  EXPECT_EQ(s.Reserved(Clock::now() + std::chrono::seconds(61)), 0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace lodestash::storage
