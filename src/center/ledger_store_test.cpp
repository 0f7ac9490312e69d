#include "center/ledger_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "center/ledger_test_util.h"
#include "util/testing/eventually.h"
#include "util/testing/temp_dir.h"

namespace lodestash::center {
namespace {

using util::testing::TempDir;

// Whether some process is blocked in flock() on `file`: /proc/locks lists each
// waiter as a "-> FLOCK" line naming the file's device:inode.
bool SomeoneWaitsForTheLockOn(const std::filesystem::path& file) {
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) return false;
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos) return true;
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
      }).ok());
    }
    ASSERT_TRUE((*s)->Update([&](WriteTxn& tx) -> Status {
      LS_TRY(uint64_t n, tx.NextSequence(Bucket::kTickets));
      EXPECT_EQ(n, 1u);
      return util::Ok();
    }).ok());
  }
  auto s = Store::Open(dir.path());
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE((*s)->Update([&](WriteTxn& tx) -> Status {
    LS_TRY(uint64_t n, tx.NextSequence(Bucket::kLeases));
    EXPECT_EQ(n, 4u);
    // The counters never show up in a bucket listing.
    int count = 0;
    LS_TRY_STATUS(tx.ForEach(Bucket::kSystem, [&](std::string_view, std::string_view) -> Result<bool> {
      ++count;
      return true;
    }));
    EXPECT_EQ(count, 0);
    return util::Ok();
  }).ok());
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
  }).ok());
  std::vector<std::string> keys;
  ASSERT_TRUE((*s)->View([&](ReadTxn& tx) {
    return tx.ForEach(Bucket::kReleases, [&](std::string_view k, std::string_view v) -> Result<bool> {
      EXPECT_EQ(k, v);
      keys.emplace_back(k);
      return keys.size() < 5;
    });
  }).ok());
  EXPECT_EQ(keys, (std::vector<std::string>{"L1", "L10", "L2", "a", "b"}));

  // Keys LMDB cannot hold read as absent and fail cleanly on write.
  ASSERT_TRUE((*s)->View([&](ReadTxn& tx) -> Status {
    EXPECT_FALSE(tx.Get(Bucket::kReleases, "").value().has_value());
    EXPECT_FALSE(tx.Get(Bucket::kReleases, std::string(4000, 'x')).value().has_value());
    return util::Ok();
  }).ok());
  Status st = (*s)->Update([&](WriteTxn& tx) { return tx.Put(Bucket::kReleases, std::string(4000, 'x'), "v"); });
  EXPECT_FALSE(st.ok());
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
    Status st = (*s)->Update([](WriteTxn& tx) { return tx.Put(Bucket::kSystem, "holder", "child"); });
    (*s)->Close();
    _exit(st.ok() ? 0 : 4);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');

  auto second = std::async(std::launch::async, [&] { return Store::Open(dir.path()); });
  // The child holds the store until released, so the open can only be found
  // waiting in flock; one that does not wait never shows up as a waiter.
  bool waited = util::testing::Eventually([&] { return SomeoneWaitsForTheLockOn(dir.path() / "ledger.mdb"); });
  ASSERT_EQ(write(release[1], "x", 1), 1);
  auto mine = second.get();
  EXPECT_TRUE(waited) << "second open did not wait for the first process";
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(mine.ok()) << mine.error().Message();
  ASSERT_TRUE((*mine)->View([](ReadTxn& tx) -> Status {
    auto v = tx.Get(Bucket::kSystem, "holder");
    EXPECT_EQ(v.value().value_or(""), "child");
    return util::Ok();
  }).ok());
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}

}  // namespace
}  // namespace lodestash::center
