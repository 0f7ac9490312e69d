/*
 * Runs the passphrase reader and the init and config commands inside the test process and checks
 * their results, output and errors. PipedStdin swaps standard input for a pipe, and the fixture
 * gives each test a temporary directory and clears LODESTASH_PASSPHRASE before and after it. The
 * init test goes the whole way round: it creates an instance, loads its config from disk and
 * unwraps the stored keys with the same passphrase.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "cli/commands.h"
#include "config/config.h"
#include "crypto/ed25519.h"
#include "crypto/keywrap.h"
#include "util/testing/temp_dir.h"

namespace lodestash::cli {
namespace {

namespace fs = std::filesystem;

// Puts `input` on standard input (through a pipe) for the life of the object.
class PipedStdin {
 public:
  // The whole input is written before anything reads it, so it has to fit in the pipe's buffer or
  // the write would block. Closing the write end lets the reader meet the end of input after the
  // last byte.
  explicit PipedStdin(const std::string& input) {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    EXPECT_EQ(::write(p[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(p[1]);
    saved_ = ::dup(STDIN_FILENO);
    ::dup2(p[0], STDIN_FILENO);
    ::close(p[0]);
  }
  ~PipedStdin() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

class InstanceCommandsTest : public testing::Test {
 protected:
  // readPassphrase looks at this variable before standard input, so a value inherited from the
  // shell would hide the piped text.
  void SetUp() override {
    ::unsetenv("LODESTASH_PASSPHRASE");
  }
  void TearDown() override { ::unsetenv("LODESTASH_PASSPHRASE"); }
  util::testing::TempDir tmp_{"cli-"};
  // Built from tmp_, so it must stay declared after it: members are initialized in declaration
  // order.
  const fs::path dir_ = tmp_.path() / "instances";  // not created: init makes it
};

TEST_F(InstanceCommandsTest, PipedPassphraseLosesItsLineEnd) {
  // Reading stops at the first line feed, then trailing carriage returns are dropped. "two words
  // \r\r\n" is read as "two words \r\r" and loses both returns but keeps its space. A lone line
  // feed is a valid, empty passphrase.
  const std::pair<std::string, std::string> cases[] = {
      {"secret\r\n", "secret"},
      {"secret\n\nmore\n", "secret"},
      {"two words \r\r\n", "two words "},
      {"\n", ""},
  };
  for (const auto& [input, want] : cases) {
    PipedStdin in(input);
    auto p = readPassphrase(true);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    EXPECT_EQ(*p, want);
  }
  // Input that ends before a line feed is refused even when some bytes have arrived, so "secret"
  // fails just as empty input does.
  for (std::string noNewline : {"secret", ""}) {
    PipedStdin in(noNewline);
    auto p = readPassphrase(false);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().Message(), "read passphrase: EOF");
  }
}

TEST_F(InstanceCommandsTest, EnvironmentPassphraseIsUsedAsIs) {
  ::setenv("LODESTASH_PASSPHRASE", " spaced\r\n", 1);
  PipedStdin in("");  // would fail if read
  auto p = readPassphrase(true);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, " spaced\r\n");
}

TEST_F(InstanceCommandsTest, InitWrapsKeysUnderThePipedPassphrase) {
  testing::internal::CaptureStdout();
  {
    PipedStdin in("pw\r\n");
    auto st = cmdInit({"-name", "alice", "-port", "4100", "-instances-dir", dir_.string()});
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "instance \"alice\" created at " + (dir_ / "alice").string() + " (port 4100)\n");

  auto cfg = config::Load(dir_ / "alice");
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->Name, "alice");
  EXPECT_EQ(cfg->ListenPort, 4100);
  EXPECT_EQ(cfg->Replicas, 2);
  EXPECT_EQ(cfg->LocalSalt.size(), 16u);
  // Each wrapped key is 28 bytes longer than the key it holds: 60 for the 32-byte master key and
  // 92 for the 64-byte signing key.
  EXPECT_EQ(cfg->WrappedMasterKey.size(), 60u);
  EXPECT_EQ(cfg->WrappedSigningKey.size(), 92u);
  EXPECT_TRUE(cfg->SyncFolder.empty());
  EXPECT_EQ(cfg->ProvideCapacityBytes, 0);

  auto keys = crypto::UnwrapKeys("pw", cfg->LocalSalt, cfg->WrappedMasterKey, cfg->WrappedSigningKey);
  ASSERT_TRUE(keys.ok()) << keys.error().Message();
  EXPECT_EQ(keys->masterKey.size(), 32u);
  ASSERT_TRUE(keys->signingKey.has_value());
  ASSERT_EQ(keys->signingKey->size(), 64u);
  // The second half of the 64-byte signing key is its public key.
  EXPECT_EQ(crypto::PublicKeyOf(*keys->signingKey),
            Bytes(keys->signingKey->begin() + 32, keys->signingKey->end()));
  // Unwrapping with the carriage return must fail, which shows that init removed it before
  // wrapping the keys.
  EXPECT_FALSE(crypto::UnwrapKeys("pw\r", cfg->LocalSalt, cfg->WrappedMasterKey,
                                  cfg->WrappedSigningKey).ok());
}

TEST_F(InstanceCommandsTest, FlagOutcomesCarryTheExitStatus) {
  testing::internal::CaptureStderr();
  auto help = cmdConfig({"-help"});
  auto bad = cmdConfig({"-replicas", "many"});
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(help.ok());
  ASSERT_NE(help.error().As<FlagExit>(), nullptr);
  EXPECT_EQ(help.error().As<FlagExit>()->status, 0);
  ASSERT_FALSE(bad.ok());
  ASSERT_NE(bad.error().As<FlagExit>(), nullptr);
  EXPECT_EQ(bad.error().As<FlagExit>()->status, 2);
  // rfind with position 0 matches only at the start, so the help text has to be the first thing
  // written.
  EXPECT_EQ(err.rfind("Usage of config:\n", 0), 0u) << err;
  EXPECT_NE(err.find("invalid value \"many\" for flag -replicas: parse error\nUsage of config:\n"),
            std::string::npos);
  EXPECT_NE(err.find("  -capacity string\n    \tstatic capacity offered to the network, e.g. 10GB\n"),
            std::string::npos);

  // A missing name is an ordinary error without a FlagExit, so main prints it and exits with 1.
  auto noName = cmdConfig({});
  ASSERT_FALSE(noName.ok());
  EXPECT_EQ(noName.error().As<FlagExit>(), nullptr);
  EXPECT_EQ(noName.error().Message(), "-name is required");
}

}  // namespace
}  // namespace lodestash::cli
