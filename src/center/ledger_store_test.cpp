#include "center/ledger_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "center/ledger_test_util.h"
#include "util/testing/eventually.h"
#include "util/testing/temp_dir.h"

namespace lodestash::center {
namespace {

using util::testing::Eventually;
using util::testing::TempDir;

// Whether some process is blocked in flock() on `file`: /proc/locks lists each
// waiter as a "-> FLOCK" line naming the file's device:inode.
bool SomeoneWaitsForTheLockOn(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos)
      return true;
  }
  return false;
}

TEST(LedgerStoreTest, SequencesArePerBucketAndPersist) {
  TempDir dir;
  {
    auto s = Store::Open(dir.path());
    ASSERT_TRUE(s.ok()) << s.error().Message();
    for (uint64_t want : {1, 2, 3}) {
      ASSERT_TRUE((*s)->Update([&](WriteTxn& tx) -> Status {
                        LS_TRY(uint64_t n, tx.NextSequence(Bucket::kLeases));
                        EXPECT_EQ(n, want);
                        return util::Ok();
                      })
                      .ok());
    }
    ASSERT_TRUE((*s)->Update([&](WriteTxn& tx) -> Status {
                      LS_TRY(uint64_t n, tx.NextSequence(Bucket::kTickets));
                      EXPECT_EQ(n, 1u);
                      return util::Ok();
                    })
                    .ok());
  }
  auto s = Store::Open(dir.path());
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE((*s)->Update([&](WriteTxn& tx) -> Status {
                    LS_TRY(uint64_t n, tx.NextSequence(Bucket::kLeases));
                    EXPECT_EQ(n, 4u);
                    // The counters never show up in a bucket listing.
                    int count = 0;
                    LS_TRY_STATUS(tx.ForEach(
                        Bucket::kSystem, [&](std::string_view, std::string_view) -> Result<bool> {
                          ++count;
                          return true;
                        }));
                    EXPECT_EQ(count, 0);
                    return util::Ok();
                  })
                  .ok());
}

TEST(LedgerStoreTest, ForEachIsByteOrderedAndStoppable) {
  TempDir dir;
  auto s = Store::Open(dir.path());
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE((*s)->Update([&](WriteTxn& tx) -> Status {
                    for (const char* k : {"b", "L2", "a", "L10", "\xff", "L1"}) {
                      LS_TRY_STATUS(tx.Put(Bucket::kReleases, k, k));
                    }
                    return util::Ok();
                  })
                  .ok());
  std::vector<std::string> keys;
  ASSERT_TRUE((*s)->View([&](ReadTxn& tx) {
                    return tx.ForEach(Bucket::kReleases,
                                      [&](std::string_view k, std::string_view v) -> Result<bool> {
                                        EXPECT_EQ(k, v);
                                        keys.emplace_back(k);
                                        return keys.size() < 5;
                                      });
                  })
                  .ok());
  EXPECT_EQ(keys, (std::vector<std::string>{"L1", "L10", "L2", "a", "b"}));

  // Keys LMDB cannot hold read as absent and fail cleanly on write.
  ASSERT_TRUE((*s)->View([&](ReadTxn& tx) -> Status {
                    EXPECT_FALSE(tx.Get(Bucket::kReleases, "").value().has_value());
                    EXPECT_FALSE(
                        tx.Get(Bucket::kReleases, std::string(4000, 'x')).value().has_value());
                    return util::Ok();
                  })
                  .ok());
  Status st = (*s)->Update(
      [&](WriteTxn& tx) { return tx.Put(Bucket::kReleases, std::string(4000, 'x'), "v"); });
  EXPECT_FALSE(st.ok());
}

// Updates that queue up while the writer is busy are committed as one batch,
// and each keeps the outcome it has alone in arrival order: a failing one
// rolls back only its own writes (sequence numbers included), and each sees
// the writes of the successful ones before it.
TEST(LedgerStoreTest, UpdatesGatheredIntoABatchKeepTheirOwnOutcomes) {
  TempDir dir;
  std::mutex mu;
  std::vector<size_t> batches;
  StoreOptions opts;
  opts.beforeCommit = [&](size_t n) {
    std::lock_guard lock(mu);
    batches.push_back(n);
  };
  auto opened = Store::Open(dir.path(), kDefaultMapSize, opts);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  Store& store = **opened;

  auto get = [](WriteTxn& tx, std::string_view key) {
    auto v = tx.Get(Bucket::kSystem, key);
    return v && *v ? **v : std::string("<none>");
  };
  struct Case {
    const char* name;
    std::function<Status(WriteTxn&)> fn;
    const char* wantError;  // nullptr: succeeds
  };
  const Case cases[] = {
      {"writes a", [](WriteTxn& tx) { return tx.Put(Bucket::kSystem, "a", "1"); }, nullptr},
      {"writes k and a sequence number, then fails",
       [](WriteTxn& tx) -> Status {
         LS_TRY_STATUS(tx.Put(Bucket::kSystem, "k", "from the failed update"));
         LS_TRY(uint64_t n, tx.NextSequence(Bucket::kLeases));
         (void)n;
         return Error::New("refused");
       },
       "refused"},
      {"sees a and the first k, takes sequence number 1",
       [&](WriteTxn& tx) -> Status {
         LS_TRY(uint64_t n, tx.NextSequence(Bucket::kLeases));
         return tx.Put(Bucket::kSystem, "seen",
                       get(tx, "a") + "/" + get(tx, "k") + "/" + std::to_string(n));
       },
       nullptr},
      {"fails without writing", [](WriteTxn&) -> Status { return Error::New("nothing to do"); },
       "nothing to do"},
  };

  // The first update holds the writer until every case is queued behind it.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> holding{false};
  std::thread first([&] {
    EXPECT_TRUE(store
                    .Update([&](WriteTxn& tx) {
                      holding = true;
                      released.wait();
                      return tx.Put(Bucket::kSystem, "k", "first");
                    })
                    .ok());
  });
  ASSERT_TRUE(Eventually([&] { return holding.load(); }));
  std::vector<Status> results(std::size(cases));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < std::size(cases); ++i) {
    threads.emplace_back([&, i] { results[i] = store.Update(cases[i].fn); });
    // One at a time, so that the queue holds them in this order.
    ASSERT_TRUE(Eventually([&] { return store.Stats().waiting == i + 1; })) << cases[i].name;
  }
  release.set_value();
  first.join();
  for (auto& t : threads) t.join();

  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (cases[i].wantError) {
      ASSERT_FALSE(results[i].ok());
      EXPECT_EQ(results[i].error().Message(), cases[i].wantError);
    } else {
      EXPECT_TRUE(results[i].ok()) << results[i].error().Message();
    }
  }
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(batches, (std::vector<size_t>{1, std::size(cases)}));
  }
  EXPECT_EQ(store.Stats().updates, 1 + std::size(cases));
  EXPECT_EQ(store.Stats().commits, 2u);

  // The same after a reopen: what the batch committed is on disk.
  store.Close();
  auto again = Store::Open(dir.path());
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE((*again)
                  ->Update([&](WriteTxn& tx) -> Status {
                    EXPECT_EQ(get(tx, "a"), "1");
                    EXPECT_EQ(get(tx, "k"), "first");
                    EXPECT_EQ(get(tx, "seen"), "1/first/1");
                    LS_TRY(uint64_t n, tx.NextSequence(Bucket::kLeases));
                    EXPECT_EQ(n, 2u);
                    return util::Ok();
                  })
                  .ok());
}

TEST(LedgerStoreTest, UpdateRefusesToNestOrToRunAfterClose) {
  TempDir dir;
  auto s = Store::Open(dir.path());
  ASSERT_TRUE(s.ok());
  Status inner = util::Ok();
  ASSERT_TRUE((*s)->Update([&](WriteTxn&) {
                    inner = (*s)->Update([](WriteTxn&) { return util::Ok(); });
                    return util::Ok();
                  })
                  .ok());
  ASSERT_FALSE(inner.ok());
  EXPECT_EQ(inner.error().Message(), "ledger store: update started inside an update");
  (*s)->Close();
  Status after = (*s)->Update([](WriteTxn&) { return util::Ok(); });
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().Message(), "ledger store is closed");
}

// Two real processes on one data directory: the second open waits until the
// first process closes the store, and then sees what the first one wrote.
TEST(LedgerStoreTest, SecondProcessWaitsForTheLock) {
  TempDir dir;
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto s = Store::Open(dir.path());
    char c = s.ok() ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(2);
    if (read(release[0], &c, 1) != 1) _exit(3);
    // Leave a mark the parent must see once it gets in.
    Status st =
        (*s)->Update([](WriteTxn& tx) { return tx.Put(Bucket::kSystem, "holder", "child"); });
    (*s)->Close();
    _exit(st.ok() ? 0 : 4);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');

  auto second = std::async(std::launch::async, [&] { return Store::Open(dir.path()); });
  // The child holds the store until released, so the open can only be found
  // waiting in flock; one that does not wait never shows up as a waiter.
  bool waited = util::testing::Eventually(
      [&] { return SomeoneWaitsForTheLockOn(dir.path() / "ledger.mdb"); });
  ASSERT_EQ(write(release[1], "x", 1), 1);
  auto mine = second.get();
  EXPECT_TRUE(waited) << "second open did not wait for the first process";
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(mine.ok()) << mine.error().Message();
  ASSERT_TRUE((*mine)
                  ->View([](ReadTxn& tx) -> Status {
                    auto v = tx.Get(Bucket::kSystem, "holder");
                    EXPECT_EQ(v.value().value_or(""), "child");
                    return util::Ok();
                  })
                  .ok());
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}

}  // namespace
}  // namespace lodestash::center
