/*
 * Exercises the atomic replace, the whole-file read and the folder creation against a real
 * temporary folder, checking content, permission bits and leftovers on disk. Each test works under
 * its own fixture's folder, so files made by one do not reach another. Failures are provoked with
 * ordinary file system states, such as a folder in the target's place, rather than with mocks.
 */
#include "util/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include "util/testing/temp_dir.h"

namespace lodestash::util {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  // The mask drops the file type bits, leaving only the permissions to compare with an octal
  // literal.
  static unsigned modeOf(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }
  testing::TempDir tmp_{"atomic-"};
  const fs::path dir_ = tmp_.path();
};

TEST_F(AtomicFileTest, WritesAndReplacesWithMode0600) {
  fs::path p = dir_ / "state.json";
  ASSERT_TRUE(WriteFileAtomic(p, std::string_view("first")).ok());
  EXPECT_EQ(*ReadFile(p), "first");
  EXPECT_EQ(modeOf(p), 0600u);

  // A leftover temporary file from a crash, with a looser mode.
  { std::ofstream(dir_ / "state.json.tmp") << "junk"; }
  fs::permissions(dir_ / "state.json.tmp", fs::perms(0644));
  ASSERT_TRUE(WriteFileAtomic(p, std::string_view("second, longer content")).ok());
  EXPECT_EQ(*ReadFile(p), "second, longer content");
  EXPECT_EQ(modeOf(p), 0600u);
  EXPECT_FALSE(fs::exists(dir_ / "state.json.tmp"));
}

TEST_F(AtomicFileTest, FailureKeepsTheOldFileAndRemovesTheTemporary) {
  // The target is a non-empty folder: the rename fails after the write.
  fs::path target = dir_ / "config.yaml";
  fs::create_directories(target / "inside");
  auto st = WriteFileAtomic(target, std::string_view("new"));
  ASSERT_FALSE(st.ok());
  // The step name in the message shows that the write got as far as the rename, so the missing
  // temporary below proves cleanup and not an early failure.
  EXPECT_NE(st.error().Message().find("rename "), std::string::npos) << st.error().Message();
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  EXPECT_FALSE(fs::exists(dir_ / "config.yaml.tmp"));

  // The folder is missing: the create fails with ENOENT.
  auto missing = WriteFileAtomic(dir_ / "nope" / "f", std::string_view("x"));
  ASSERT_FALSE(missing.ok());
  // The error comes from opening "f.tmp" inside the missing folder, before any rename is tried.
  EXPECT_TRUE(IsErrno(missing.error(), ENOENT)) << missing.error().Message();
}

TEST_F(AtomicFileTest, ReadFileReportsTheSystemError) {
  auto r = ReadFile(dir_ / "absent");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsErrno(r.error(), ENOENT));
  EXPECT_EQ(r.error().Message(), "open " + (dir_ / "absent").string() + ": No such file or directory");

  // Four of ReadFile's 65536-byte buffers hold 262144 bytes, so this size needs at least five
  // reads to be joined in order.
  Bytes big(300000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
  ASSERT_TRUE(WriteFileAtomic(dir_ / "big", ByteView(big)).ok());
  EXPECT_EQ(*ReadFile(dir_ / "big"), std::string(AsString(big)));
}

TEST_F(AtomicFileTest, MakeDirsCreatesParentsWith0700) {
  fs::path deep = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(MakeDirs(deep).ok());
  EXPECT_EQ(modeOf(dir_ / "a"), 0700u);
  EXPECT_EQ(modeOf(deep), 0700u);
  EXPECT_TRUE(MakeDirs(deep).ok());  // existing folders are fine
  // The trailing slash adds an empty last path part, which MakeDirs has to skip.
  EXPECT_TRUE(MakeDirs(fs::path(deep.string() + "/")).ok());

  { std::ofstream(dir_ / "file") << "x"; }
  auto blocked = MakeDirs(dir_ / "file" / "sub");
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(IsErrno(blocked.error(), ENOTDIR));
}

}  // namespace
}  // namespace lodestash::util
