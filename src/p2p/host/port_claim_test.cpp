/*
 * Tests port claiming against real lock files in a fresh temporary folder per test. Put plants a
 * lock with chosen content, findFreePort runs over it, and the returned port together with Get
 * shows whether the lock was replaced or respected.
 */
#include "p2p/host/port_claim.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "platform/platform.h"

namespace lodestash::p2p {
namespace {

class PortClaimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X characters in place, so this must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/portclaim-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void Put(int port, const std::string& content) {
    std::ofstream(PortLockPath(dir_, port)) << content;
  }
  std::string Get(int port) {
    std::ifstream in(PortLockPath(dir_, port));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The ID of a process that has exited.
  static int64_t DeadPid() {
    pid_t pid = ::fork();
    // _exit leaves the child without running the test program's exit handlers or flushing its
    // copied output buffers. The parent then reaps it, as an unreaped child would still exist as a
    // process.
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
  }
  std::filesystem::path dir_;
};

TEST_F(PortClaimTest, FirstClaimWritesThePidWithoutNewline) {
  auto port = findFreePort(dir_, 4001);
  ASSERT_TRUE(port.ok());
  EXPECT_EQ(*port, 4001);
  EXPECT_EQ(Get(4001), std::to_string(platform::CurrentPid()));
  EXPECT_EQ(
      std::filesystem::status(PortLockPath(dir_, 4001)).permissions() & std::filesystem::perms::all,
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // This process's own lock is live: a second claim moves on.
  EXPECT_EQ(*findFreePort(dir_, 4001), 4002);
}

// Each case plants one lock on 4001: getting 4001 back means it was judged stale, 4002 that it was
// judged live.
TEST_F(PortClaimTest, LockContentDecidesStaleness) {
  const struct {
    const char* name;
    std::string content;
    int want;  // port claimed when asking for 4001
  } cases[] = {
      {"dead process", std::to_string(DeadPid()), 4001},
      {"dead process, padded", "  " + std::to_string(DeadPid()) + "\n", 4001},
      {"live process", std::to_string(::getppid()), 4002},
      {"not a number", "hello", 4002},
      {"trailing text", std::to_string(DeadPid()) + "x", 4002},
      {"empty", "", 4002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from an empty folder keeps a 4002 lock made by one case from pushing the next case
    // further along.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    Put(4001, c.content);
    auto port = findFreePort(dir_, 4001);
    ASSERT_TRUE(port.ok());
    EXPECT_EQ(*port, c.want);
    if (c.want == 4001) EXPECT_EQ(Get(4001), std::to_string(platform::CurrentPid()));
    else EXPECT_EQ(Get(4001), c.content);  // a live lock is left alone
    releasePort(dir_, *port);
  }
}

TEST_F(PortClaimTest, TenLiveLocksExhaustTheRange) {
  // Text that is not a number counts as a live lock, so all ten default attempts, 4001 to 4010,
  // are refused.
  for (int p = 4001; p <= 4010; ++p) Put(p, "junk");
  auto port = findFreePort(dir_, 4001);
  ASSERT_FALSE(port.ok());
  EXPECT_EQ(port.error().Message(), "no free p2p port found in range 4001-4010");
}

}  // namespace
}  // namespace lodestash::p2p
