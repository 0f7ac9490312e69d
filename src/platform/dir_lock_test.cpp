#include "platform/dir_lock.h"

#include <gtest/gtest.h>

#include "util/testing/temp_dir.h"

namespace lodestash::platform {
namespace {

// Each LockDir opens the directory anew, so two holders in one process
// contend exactly as two processes do.
TEST(DirLock, OneHolderAtATimeAndReleasedOnDestruction) {
  util::testing::TempDir tmp;
  auto first = LockDir(tmp.path());
  ASSERT_TRUE(first.ok()) << first.error().Message();

  auto second = LockDir(tmp.path());
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(util::Is(second.error(), ErrDirLocked)) << second.error().Message();

  first->reset();
  auto third = LockDir(tmp.path());
  EXPECT_TRUE(third.ok()) << third.error().Message();
}

TEST(DirLock, MissingDirectoryIsAnOpenError) {
  util::testing::TempDir tmp;
  auto l = LockDir(tmp.path() / "absent");
  ASSERT_FALSE(l.ok());
  EXPECT_FALSE(util::Is(l.error(), ErrDirLocked));
  EXPECT_NE(l.error().Message().find("absent"), std::string::npos) << l.error().Message();
}

}  // namespace
}  // namespace lodestash::platform
