#include "storage/block_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <limits>

#include "util/format.h"
#include "util/testing/temp_dir.h"

namespace lodestash::storage {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// A valid block name distinct for each i.
std::string Name(int i) { return fmt::format("{:064x}", 0xb10c0000 + i); }

class BlockStoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<BlockStore> OpenStore(int64_t capacity) {
    auto s = BlockStore::Open(dir_, capacity);
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s.ok() ? std::move(*s) : nullptr;
  }
  static void WriteFile(const fs::path& p, size_t n, char fill = 'x') {
    std::ofstream(p, std::ios::binary) << std::string(n, fill);
  }
  static std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  util::testing::TempDir tmp_{"block-store-"};
  const fs::path root_ = tmp_.path();
  fs::path dir_ = root_ / "data" / "provided";
};

TEST_F(BlockStoreTest, OpenCreatesDirectoryAndCountsExistingEntries) {
  auto empty = OpenStore(-1);
  EXPECT_EQ(empty->Usage().used, 0);
  struct stat st;
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  WriteFile(dir_ / Name(1), 10);
  WriteFile(dir_ / (Name(2) + ".tmp"), 7);  // a crash between write and rename
  fs::create_directory(dir_ / "sub");
  WriteFile(dir_ / "sub" / Name(3), 1000);  // inside a subdirectory: not counted
  auto reopened = OpenStore(100);
  EXPECT_EQ(reopened->Usage().used, 17);
  EXPECT_EQ(reopened->Usage().capacityBytes, 100);

  WriteFile(root_ / "file", 1);
  auto bad = BlockStore::Open(root_ / "file" / "blocks", 0);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("create block dir: ", 0), 0u) << bad.error().Message();
}

TEST_F(BlockStoreTest, PutGetInfoListDelete) {
  auto s = OpenStore(-1);
  auto before = Clock::now() - seconds(2);
  ASSERT_TRUE(s->Put(Name(2), AsBytes("second block")).ok());
  ASSERT_TRUE(s->Put(Name(1), AsBytes("first")).ok());
  ASSERT_TRUE(s->Put(Name(3), {}).ok());  // zero-length blocks are blocks too
  WriteFile(dir_ / (Name(4) + ".tmp"), 3);
  WriteFile(dir_ / "x.tmp", 3);
  fs::create_directory(dir_ / Name(5));

  EXPECT_TRUE(s->Has(Name(1)));
  EXPECT_TRUE(s->Has(Name(5)));  // any kind of entry
  EXPECT_FALSE(s->Has(Name(9)));
  EXPECT_EQ(s->Usage().used, 17);
  EXPECT_EQ(AsString(*s->Get(Name(2))), "second block");
  EXPECT_TRUE(s->Get(Name(3))->empty());

  auto info = s->Info(Name(2));
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->size, 12);
  EXPECT_GE(info->modTime, before);
  EXPECT_LE(info->modTime, Clock::now() + seconds(2));
  struct stat st;
  ASSERT_EQ(::stat((dir_ / Name(2)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto names = s->List();
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, (std::vector<std::string>{Name(1), Name(2), Name(3)}));

  ASSERT_TRUE(s->Delete(Name(2)).ok());
  EXPECT_FALSE(s->Has(Name(2)));
  EXPECT_TRUE(util::Is(s->Get(Name(2)).error(), ErrNotFound));
  EXPECT_TRUE(util::Is(s->Info(Name(2)).error(), ErrNotFound));
  EXPECT_EQ(s->Usage().used, 5);
  ASSERT_TRUE(s->Delete(Name(2)).ok());  // already gone: nothing changes
  EXPECT_EQ(s->Usage().used, 5);
}

TEST_F(BlockStoreTest, PutOfPresentNameTouchesNothing) {
  auto s = OpenStore(10);
  ASSERT_TRUE(s->Put(Name(1), AsBytes("original")).ok());
  ASSERT_TRUE(s->Put(Name(1), AsBytes("other content, longer than capacity")).ok());
  EXPECT_EQ(AsString(*s->Get(Name(1))), "original");
  EXPECT_EQ(s->Usage().used, 8);
}

TEST_F(BlockStoreTest, LeftoverTemporaryFileIsOverwrittenByNextPut) {
  fs::create_directories(dir_);
  WriteFile(dir_ / (Name(1) + ".tmp"), 50, 'g');
  auto s = OpenStore(-1);
  EXPECT_EQ(s->Usage().used, 50);
  EXPECT_TRUE(s->List()->empty());
  ASSERT_TRUE(s->Put(Name(1), AsBytes("real")).ok());
  EXPECT_EQ(ReadFile(dir_ / Name(1)), "real");
  EXPECT_FALSE(fs::exists(dir_ / (Name(1) + ".tmp")));
}

TEST_F(BlockStoreTest, CapacityZeroAndUnlimited) {
  auto zero = OpenStore(0);
  auto now = Clock::now();
  EXPECT_TRUE(util::Is(zero->Put(Name(1), AsBytes("x")).error(), ErrCapacityExceeded));
  EXPECT_TRUE(util::Is(zero->Reserve(Name(1), 1, now).error(), ErrCapacityExceeded));
  EXPECT_TRUE(zero->Put(Name(2), {}).ok());
  EXPECT_TRUE(zero->Reserve(Name(3), 0, now).ok());
  EXPECT_EQ(zero->Usage().used, 0);

  dir_ = root_ / "unlimited";
  auto unlimited = OpenStore(-5);
  EXPECT_TRUE(unlimited->Put(Name(1), Bytes(1 << 20)).ok());
  ASSERT_TRUE(unlimited->Reserve(Name(2), int64_t{1} << 40, now).ok());
  EXPECT_EQ(unlimited->Reserved(now), int64_t{1} << 40);
}

TEST_F(BlockStoreTest, ReservationsAgainstCapacity) {
  auto s = OpenStore(250);
  auto now = Clock::now();
  ASSERT_TRUE(s->Put(Name(1), Bytes(100)).ok());

  // A reservation covering the data is consumed without a capacity test.
  ASSERT_TRUE(s->Reserve(Name(2), 150, now).ok());
  EXPECT_TRUE(util::Is(s->Put(Name(9), Bytes(1)).error(), ErrCapacityExceeded));  // full
  ASSERT_TRUE(s->Put(Name(2), Bytes(150)).ok());
  EXPECT_EQ(s->Reserved(now), 0);
  EXPECT_EQ(s->Usage().used, 250);

  // Data larger than its reservation is tested with the reservation still
  // counted, and the reservation stays.
  s->SetCapacity(400);
  ASSERT_TRUE(s->Reserve(Name(3), 100, now).ok());
  EXPECT_TRUE(util::Is(s->Put(Name(3), Bytes(101)).error(), ErrCapacityExceeded));
  EXPECT_EQ(s->Reserved(now), 100);
  EXPECT_FALSE(s->Has(Name(3)));

  // Reserving again replaces: the new size alone counts, and the test for it
  // leaves the old one out. A refused replacement keeps the old one.
  ASSERT_TRUE(s->Reserve(Name(3), 150, now + seconds(10)).ok());
  EXPECT_EQ(s->Reserved(now), 150);
  EXPECT_TRUE(util::Is(s->Reserve(Name(3), 151, now + seconds(20)).error(), ErrCapacityExceeded));
  EXPECT_EQ(s->Reserved(now), 150);
  EXPECT_EQ(s->Reserved(now + seconds(70)), 150);  // still the expiry of the second
  EXPECT_EQ(s->Reserved(now + seconds(71)), 0);
}

TEST_F(BlockStoreTest, ReservationLifetime) {
  auto s = OpenStore(-1);
  TimePoint t = Clock::now();
  auto expiry = s->Reserve(Name(1), 64, t);
  ASSERT_TRUE(expiry.ok());
  EXPECT_EQ(*expiry, t + seconds(60));
  EXPECT_EQ(s->Reserved(t + seconds(60)), 64);  // live at exactly 60 s
  EXPECT_EQ(s->Reserved(t + seconds(60) + std::chrono::nanoseconds(1000)), 0);

  // A stored name answers an expiry without holding anything.
  ASSERT_TRUE(s->Put(Name(2), AsBytes("x")).ok());
  auto stored = s->Reserve(Name(2), 999, t);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(*stored, t + seconds(60));
  EXPECT_EQ(s->Reserved(t), 0);
}

TEST_F(BlockStoreTest, ReservationSizesThatWouldBreakTheAccount) {
  auto s = OpenStore(-1);
  auto now = Clock::now();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  auto negative = s->Reserve(Name(1), -100, now);
  ASSERT_FALSE(negative.ok());
  EXPECT_EQ(negative.error().Message(), "invalid reservation size -100");
  ASSERT_TRUE(s->Reserve(Name(2), kMax, now).ok());
  EXPECT_TRUE(util::Is(s->Reserve(Name(3), kMax, now).error(), ErrCapacityExceeded));
  EXPECT_EQ(s->Reserved(now), kMax);

  s->SetCapacity(1000);
  EXPECT_TRUE(util::Is(s->Reserve(Name(3), kMax, now).error(), ErrCapacityExceeded));
}

// Reservations are bounded per holder in count and bytes, and in total; a
// refusal changes nothing, and room comes back as reservations are consumed,
// replaced or expire.
TEST_F(BlockStoreTest, ReservationLimitsPerHolderAndInTotal) {
  auto s = OpenStore(-1);
  s->SetReservationLimits(ReservationLimits{/*perHolder=*/3, /*bytesPerHolder=*/100, /*total=*/5});
  TimePoint t = Clock::now();
  auto refused = [](const util::Result<TimePoint>& r) {
    return !r.ok() && util::Is(r.error(), ErrTooManyReservations);
  };

  // Count per holder: a fourth name is refused, replacing one of its own is not.
  ASSERT_TRUE(s->Reserve(Name(1), 10, t, "mallory").ok());
  ASSERT_TRUE(s->Reserve(Name(2), 10, t, "mallory").ok());
  ASSERT_TRUE(s->Reserve(Name(3), 10, t, "mallory").ok());
  EXPECT_TRUE(refused(s->Reserve(Name(4), 10, t, "mallory")));
  EXPECT_TRUE(s->Reserve(Name(3), 20, t, "mallory").ok());
  EXPECT_EQ(s->Reserved(t), 40);

  // Bytes per holder, counted without the reservation being replaced.
  EXPECT_TRUE(refused(s->Reserve(Name(3), 81, t, "mallory")));
  EXPECT_TRUE(s->Reserve(Name(3), 80, t, "mallory").ok());
  EXPECT_EQ(s->Reserved(t), 100);

  // Another holder is served; the total bound holds for everybody.
  ASSERT_TRUE(s->Reserve(Name(10), 100, t, "alice").ok());
  ASSERT_TRUE(s->Reserve(Name(11), 1, t, "").ok());
  EXPECT_TRUE(refused(s->Reserve(Name(12), 1, t, "bob")));
  EXPECT_EQ(s->Reserved(t), 201);

  // A store consumes a reservation and frees its place.
  ASSERT_TRUE(s->Put(Name(1), Bytes(10)).ok());
  EXPECT_TRUE(s->Reserve(Name(12), 1, t, "bob").ok());
  EXPECT_TRUE(refused(s->Reserve(Name(13), 1, t, "bob")));

  // Expiry frees the holder's room as well.
  TimePoint later = t + seconds(61);
  ASSERT_TRUE(s->Reserve(Name(4), 100, later, "mallory").ok());
  EXPECT_EQ(s->Reserved(later), 100);
}

TEST_F(BlockStoreTest, LowerCapacityKeepsBlocksButRefusesMore) {
  auto s = OpenStore(-1);
  ASSERT_TRUE(s->Put(Name(1), Bytes(100)).ok());
  s->SetCapacity(50);
  EXPECT_TRUE(s->Has(Name(1)));
  EXPECT_EQ(s->Usage().used, 100);
  EXPECT_EQ(s->Usage().capacityBytes, 50);
  EXPECT_TRUE(util::Is(s->Put(Name(2), Bytes(1)).error(), ErrCapacityExceeded));
  EXPECT_TRUE(util::Is(s->Reserve(Name(2), 1, Clock::now()).error(), ErrCapacityExceeded));
}

TEST_F(BlockStoreTest, DeleteNeverDrivesUsedBelowZero) {
  auto s = OpenStore(-1);
  ASSERT_TRUE(s->Put(Name(1), Bytes(10)).ok());
  WriteFile(dir_ / Name(1), 1000);  // grown behind the store's back
  ASSERT_TRUE(s->Delete(Name(1)).ok());
  EXPECT_EQ(s->Usage().used, 0);
}

TEST_F(BlockStoreTest, FailedWriteLeavesAccountAndConsumesReservation) {
  auto s = OpenStore(100);
  auto now = Clock::now();
  ASSERT_TRUE(s->Reserve(Name(1), 10, now).ok());
  fs::create_directory(dir_ / (Name(1) + ".tmp"));  // the temporary file cannot be created
  auto st = s->Put(Name(1), Bytes(10));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message().rfind("write block: ", 0), 0u) << st.error().Message();
  EXPECT_EQ(s->Usage().used, 0);
  EXPECT_EQ(s->Reserved(now), 0);
  EXPECT_FALSE(s->Has(Name(1)));
}

TEST_F(BlockStoreTest, InvalidNamesNeverReachTheFileSystem) {
  auto s = OpenStore(-1);
  WriteFile(root_ / "data" / Name(7).substr(0, 61), 5);  // a file an escape could hit
  const std::string cases[] = {
      "",
      Name(1).substr(1),              // 63 characters
      Name(1) + "0",                  // 65 characters
      "B10C" + Name(1).substr(4),     // upper case
      "../" + Name(7).substr(0, 61),  // path escape
      std::string(32, 'a') + "/" + std::string(31, 'b'),
      Name(1).substr(0, 63) + std::string(1, '\0'),
      Name(1).substr(0, 60) + ".tmp",
  };
  auto now = Clock::now();
  for (const std::string& name : cases) {
    SCOPED_TRACE(util::Quote(name));
    EXPECT_FALSE(s->Has(name));
    EXPECT_TRUE(util::Is(s->Get(name).error(), ErrNotFound));
    EXPECT_TRUE(util::Is(s->Info(name).error(), ErrNotFound));
    EXPECT_TRUE(s->Delete(name).ok());
    auto put = s->Put(name, AsBytes("data"));
    ASSERT_FALSE(put.ok());
    EXPECT_EQ(put.error().Message(), "invalid block name " + util::Quote(name));
    auto res = s->Reserve(name, 1, now);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().Message(), "invalid block name " + util::Quote(name));
  }
  EXPECT_EQ(s->Usage().used, 0);
  EXPECT_EQ(s->Reserved(now), 0);
  EXPECT_TRUE(fs::is_empty(dir_));
  EXPECT_TRUE(fs::exists(root_ / "data" / Name(7).substr(0, 61)));
}

}  // namespace
}  // namespace lodestash::storage
