// The walk over the sync folder: order, relative names, links that are
// reported and never followed, and entries that vanish during the walk.
#include "client/sync_walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "util/testing/temp_dir.h"

namespace lodestash::client {
namespace {

namespace fs = std::filesystem;

class SyncWalkTest : public ::testing::Test {
 protected:
  void file(const std::string& rel) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << rel;
  }
  // "rel" or "rel/" for folders, in the order visited.
  std::vector<std::string> walk(util::Status* out = nullptr) {
    std::vector<std::string> seen;
    auto st = walkTree(root_, [&](const walkEntry& e) {
      EXPECT_EQ(e.abs, e.rel == "." ? root_ : root_ / e.rel);
      seen.push_back(e.rel + (e.isDir ? "/" : ""));
      return util::Ok();
    });
    if (out)
      *out = st;
    else
      EXPECT_TRUE(st.ok()) << st.error().Message();
    return seen;
  }

  util::testing::TempDir tmp_{"walk-"};
  const fs::path root_ = tmp_.path() / "sync";
};

TEST_F(SyncWalkTest, VisitsFoldersBeforeTheirEntriesInByteOrder) {
  file("b.txt");
  file("a/z.txt");
  file("a/sub/y.txt");
  file("B.txt");
  file("a.txt");
  EXPECT_EQ(walk(), (std::vector<std::string>{"./", "B.txt", "a/", "a/sub/", "a/sub/y.txt",
                                              "a/z.txt", "a.txt", "b.txt"}));
}

TEST_F(SyncWalkTest, LinksAreReportedAndNeverFollowed) {
  file("real/x.txt");
  ASSERT_EQ(::symlink("..", (root_ / "real" / "up").c_str()), 0);  // a loop
  ASSERT_EQ(::symlink("self", (root_ / "self").c_str()), 0);       // points at itself
  ASSERT_EQ(::symlink("real/x.txt", (root_ / "tox").c_str()), 0);  // to a file
  EXPECT_EQ(walk(),
            (std::vector<std::string>{"./", "real/", "real/up", "real/x.txt", "self", "tox"}));
  // A root that is a link to a folder is walked as that folder.
  ASSERT_EQ(::symlink(root_.c_str(), (tmp_.path() / "link").c_str()), 0);
  std::vector<std::string> seen;
  ASSERT_TRUE(walkTree(tmp_.path() / "link", [&](const walkEntry& e) {
                seen.push_back(e.rel);
                return util::Ok();
              }).ok());
  EXPECT_EQ(seen.size(), 6u);
}

TEST_F(SyncWalkTest, EntriesAndFoldersThatVanishArePassedOver) {
  file("a.txt");
  file("b.txt");
  file("c/d.txt");
  file("e/f.txt");
  file("g.txt");
  // Visiting a.txt removes b.txt before the walk examines it; visiting c
  // removes the folder before the walk lists it: the rest is still walked.
  std::vector<std::string> seen, skipped;
  auto st = walkTree(
      root_,
      [&](const walkEntry& e) {
        if (e.rel == "a.txt") fs::remove(root_ / "b.txt");
        if (e.rel == "c") fs::remove_all(root_ / "c");
        seen.push_back(e.rel);
        return util::Ok();
      },
      [&](const walkEntry& e, const util::Error& err) {
        skipped.push_back(e.rel + ": " + err.Message());
      });
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(seen, (std::vector<std::string>{".", "a.txt", "c", "e", "e/f.txt", "g.txt"}));
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_TRUE(skipped[0].starts_with("c: open " + (root_ / "c").string())) << skipped[0];

  // A missing root is the walk's error, and so is a visitor's.
  fs::remove_all(root_);
  util::Status missing;
  walk(&missing);
  EXPECT_FALSE(missing.ok());
  fs::create_directories(root_);
  file("x");
  st = walkTree(root_, [&](const walkEntry& e) -> util::Status {
    if (e.rel == "x") return util::Error::New("stop here");
    return util::Ok();
  });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "stop here");
}

// Permission bits do not stop root, so this runs only as another user.
TEST_F(SyncWalkTest, AnUnreadableFolderIsPassedOverAndTheRestIsWalked) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  file("a_locked/x.txt");
  file("b.txt");
  file("sub/d.txt");
  ASSERT_EQ(::chmod((root_ / "a_locked").c_str(), 0), 0);
  std::vector<std::string> skipped;
  std::vector<std::string> seen;
  auto st = walkTree(
      root_,
      [&](const walkEntry& e) {
        seen.push_back(e.rel);
        return util::Ok();
      },
      [&](const walkEntry& e, const util::Error&) { skipped.push_back(e.rel); });
  ::chmod((root_ / "a_locked").c_str(), 0700);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(seen, (std::vector<std::string>{".", "a_locked", "b.txt", "sub", "sub/d.txt"}));
  EXPECT_EQ(skipped, (std::vector<std::string>{"a_locked"}));
}

}  // namespace
}  // namespace lodestash::client
