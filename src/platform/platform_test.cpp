#include "platform/platform.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace lodestash::platform {
namespace {

TEST(Platform, ProcessLookup) {
  EXPECT_TRUE(ProcessExists(CurrentPid()));
  EXPECT_TRUE(ProcessExists(1));  // init: exists even when we may not signal it
  EXPECT_FALSE(ProcessExists(0));
  EXPECT_FALSE(ProcessExists(-5));
  EXPECT_FALSE(ProcessExists(int64_t{1} << 40));

  // A child that has exited and been reaped no longer exists.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(ProcessExists(child));
}

TEST(Platform, ExecutableAndFolders) {
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe.ok()) << exe.error().Message();
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(exe->filename(), "platform_tests");
  EXPECT_FALSE(std::filesystem::is_symlink(*exe));

  auto free = FreeDiskSpace(TempDir());
  ASSERT_TRUE(free.ok()) << free.error().Message();
  EXPECT_GT(*free, 0u);
  auto missing = FreeDiskSpace("/no/such/folder");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(util::IsErrno(missing.error(), ENOENT));
}

}  // namespace
}  // namespace lodestash::platform
