/*
 * Checks the configuration record against real files in a temporary directory. Each test starts
 * from a fresh fixture whose box directory does not exist until Save, writeFile or the test itself
 * creates it. Tests compare exact YAML text where the file format matters and whole records after
 * a reload where only the values do. Failure cases compare the start of the message, which names
 * the step that failed.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "util/atomic_file.h"
#include "util/testing/temp_dir.h"

namespace lodestash::config {
namespace {

namespace fs = std::filesystem;

class ConfigTest : public testing::Test {
 protected:
  void writeFile(const std::string& text) {
    // A file stream does not create directories, and a test may write before any Save has made the
    // box. Repeating the call on an existing directory does nothing.
    fs::create_directories(dir_);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before a following Load reads it.
    std::ofstream(dir_ / "config.yaml") << text;
  }
  // Dereferences the result unchecked, so call it only after a Save that was asserted to succeed.
  std::string readFile() { return *util::ReadFile(dir_ / "config.yaml"); }
  // Must stay declared before dir_: members are initialized in declaration order, and dir_ is
  // built from this path.
  util::testing::TempDir tmp_{"config-"};
  const fs::path dir_ = tmp_.path() / "box";  // not created: Save makes it
};

TEST_F(ConfigTest, MinimalRecordWritesOnlyTheAlwaysKeys) {
  Config c;
  c.Name = "alice";
  ASSERT_TRUE(Save(c, dir_ / "nested" / "box").ok());
  // Optional fields at zero, such as replicas, are absent, while the empty key fields still appear
  // as [].
  EXPECT_EQ(*util::ReadFile(dir_ / "nested" / "box" / "config.yaml"),
            "name: alice\n"
            "listen_port: 0\n"
            "local_salt: []\n"
            "wrapped_master_key: []\n"
            "wrapped_signing_key: []\n");
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / "nested" / "box").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and keeps the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir_ / "nested" / "box" / "config.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConfigTest, FullRecordRoundTripsInFieldOrder) {
  Config c;
  c.Name = "true";  // text that looks like a boolean stays text
  c.ListenPort = 4001;
  c.SyncFolder = "/home/a/sync";
  c.Replicas = 2;
  c.ProvideFolder = "/srv/blocks";
  // 10 * 2^30, which does not fit in 32 bits, so a narrowed integer anywhere on the way would
  // break the final comparison.
  c.ProvideCapacityBytes = 10737418240;
  c.ProvideEnabled = true;
  c.CacheRetentionDays = 3;
  c.CenterURL = "http://127.0.0.1:9090";
  // The values 0 and 255 cover both ends of the byte range.
  c.LocalSalt = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 255};
  c.WrappedMasterKey = Bytes(60, 7);
  c.WrappedSigningKey = Bytes(92, 9);
  ASSERT_TRUE(Save(c, dir_).ok());
  std::string text = readFile();
  const char* keys[] = {"name:", "listen_port:", "sync_folder:", "replicas:", "provide_folder:",
                        "provide_capacity_bytes:", "provide_enabled:", "cache_retention_days:",
                        "center_url:", "local_salt:", "wrapped_master_key:", "wrapped_signing_key:"};
  size_t last = 0;
  for (const char* k : keys) {
    // The leading newline ties the match to the start of a line, so a key name inside a value or a
    // longer key does not count.
    size_t at = text.find(std::string("\n") + k);
    // The first key has no newline before it. rfind with position 0 can match only at offset 0, so
    // this also proves that the name opens the file.
    if (std::string(k) == "name:") at = text.rfind("name:", 0);
    ASSERT_NE(at, std::string::npos) << k << "\n" << text;
    EXPECT_GE(at, last) << k;
    last = at;
  }
  // Without the quotes YAML would read the value as a boolean.
  EXPECT_NE(text.find("name: \"true\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("local_salt:\n  - 0\n  - 1\n"), std::string::npos) << text;
  auto back = Load(dir_);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, c);
}

TEST_F(ConfigTest, ReadsByteSequencesIgnoresUnknownKeysAndDropsThemOnSave) {
  // The salt is a flow list and the master key an unindented block list; both are valid YAML, but
  // neither is the layout Save writes.
  writeFile(
      "name: bob\n"
      "listen_port: 4002\n"
      "future_setting: {a: 1}\n"
      "local_salt: [16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1]\n"
      "wrapped_master_key:\n- 1\n- 2\n");
  auto c = Load(dir_);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->LocalSalt, (Bytes{16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(c->WrappedMasterKey, (Bytes{1, 2}));
  EXPECT_TRUE(c->WrappedSigningKey.empty());
  ASSERT_TRUE(Save(*c, dir_).ok());
  std::string text = readFile();
  EXPECT_EQ(text.find("future_setting"), std::string::npos);
  // Saving turned the flow list into the indented block form.
  EXPECT_NE(text.find("local_salt:\n  - 16\n  - 15\n"), std::string::npos) << text;
  EXPECT_EQ(*Load(dir_), *c);
}

TEST_F(ConfigTest, LoadErrors) {
  auto missing = Load(dir_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            "read config: open " + (dir_ / "config.yaml").string() + ": No such file or directory");
  // The errno stays reachable beneath the added message text.
  EXPECT_TRUE(util::IsErrno(missing.error(), ENOENT));

  // Pairs of file text and expected message start. 256 is one past the largest byte, and 2 shows
  // that numbers do not pass as booleans.
  const std::pair<std::string, std::string> bad[] = {
      {"name: [unclosed\n", "parse config: yaml-cpp: error at line"},
      {"listen_port: abc\n", "parse config: line 1: cannot unmarshal \"abc\" into int64"},
      {"local_salt: [1, 256]\n", "parse config: line 1: cannot unmarshal \"256\" into uint8"},
      {"local_salt: AQID\n", "parse config: line 1: cannot unmarshal \"AQID\" into []uint8"},
      {"provide_enabled: 2\n", "parse config: line 1: cannot unmarshal \"2\" into bool"},
      {"- a\n", "parse config: line 1: cannot unmarshal a sequence into a mapping"},
  };
  for (const auto& [text, prefix] : bad) {
    writeFile(text);
    auto r = Load(dir_);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().Message().substr(0, prefix.size()), prefix) << r.error().Message();
  }
}

TEST_F(ConfigTest, ExistsOnlyForTheConfigurationFile) {
  EXPECT_FALSE(Exists(dir_));
  fs::create_directories(dir_);
  std::ofstream(dir_ / "identity.key") << "key";
  EXPECT_FALSE(Exists(dir_));
  ASSERT_TRUE(Save(Config{}, dir_).ok());
  EXPECT_TRUE(Exists(dir_));
}

TEST_F(ConfigTest, SaveErrorsKeepTheOldFile) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "blocker") << "a file where a folder should be";
  // A regular file stands where a parent directory is needed, so creating the directory fails
  // before any configuration is written.
  auto st = Save(Config{}, dir_ / "blocker" / "box");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message().substr(0, 21), "create instance dir: ");

  Config c;
  c.Name = "kept";
  ASSERT_TRUE(Save(c, dir_).ok());
  // A folder in the way of the temporary file makes the write fail.
  fs::create_directories(dir_ / "config.yaml.tmp" / "x");
  c.Name = "changed";
  auto w = Save(c, dir_);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().Message().substr(0, 14), "write config: ");
  // The failed write left the previous file whole, so it still loads with the old name.
  EXPECT_EQ(Load(dir_)->Name, "kept");
}

}  // namespace
}  // namespace lodestash::config
