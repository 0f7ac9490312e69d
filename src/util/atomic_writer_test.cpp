// A file written in pieces replaces its target only when committed; an
// abandoned or failed write leaves the target and the folder as they were.
#include "util/atomic_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "util/atomic_file.h"
#include "util/testing/temp_dir.h"

namespace lodestash::util {
namespace {

namespace fs = std::filesystem;

size_t entries(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), {}));
}

TEST(AtomicFileWriterTest, TheTargetChangesOnlyOnCommit) {
  testing::TempDir tmp{"atomicw-"};
  const fs::path target = tmp.path() / "important.txt";
  ASSERT_TRUE(WriteFileAtomic(target, std::string_view("good old bytes")));

  {  // abandoned after some bytes: the old content stays, nothing is left over
    auto w = AtomicFileWriter::Create(target);
    ASSERT_TRUE(w.ok()) << w.error().Message();
    ASSERT_TRUE((*w)->Write(AsBytes(std::string_view("partial"))));
    EXPECT_TRUE(fs::exists((*w)->TempPath()));
  }
  EXPECT_EQ(*ReadFile(target), "good old bytes");
  EXPECT_EQ(entries(tmp.path()), 1u);

  auto w = AtomicFileWriter::Create(target, 0600);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE((*w)->Write(AsBytes(std::string_view("new "))));
  ASSERT_TRUE((*w)->Write(AsBytes(std::string_view("bytes"))));
  EXPECT_EQ(*ReadFile(target), "good old bytes");
  ASSERT_TRUE((*w)->Commit());
  EXPECT_EQ(*ReadFile(target), "new bytes");
  EXPECT_EQ(entries(tmp.path()), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE((*w)->Write(AsBytes(std::string_view("more"))).ok());
  EXPECT_FALSE((*w)->Commit().ok());
}

TEST(AtomicFileWriterTest, AFailedCommitLeavesTheTargetAndNoTemporaryFile) {
  testing::TempDir tmp{"atomicw-"};
  // The target is a folder: the rename fails.
  const fs::path target = tmp.path() / "dir";
  fs::create_directories(target / "inside");
  auto w = AtomicFileWriter::Create(target);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE((*w)->Write(AsBytes(std::string_view("x"))));
  EXPECT_FALSE((*w)->Commit().ok());
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  EXPECT_EQ(entries(tmp.path()), 1u);

  auto missing = AtomicFileWriter::Create(tmp.path() / "no" / "such" / "f");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsErrno(missing.error(), ENOENT)) << missing.error().Message();
}

}  // namespace
}  // namespace lodestash::util
