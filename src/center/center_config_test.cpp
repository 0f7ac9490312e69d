/*
 * Exercises the configuration file on disk, each test in its own temporary directory: what loads
 * when there is no file, the exact text and mode of a saved one, a round trip of a partly filled
 * one, and the errors for malformed ones.
 */
#include "center/center_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "center/releases.h"
#include "util/testing/temp_dir.h"

namespace lodestash::center {
namespace {

namespace fs = std::filesystem;

using util::testing::TempDir;

TEST(CenterConfig, MissingFileGivesDefaultsAndWritesNothing) {
  TempDir d;
  auto c = Load(d.path());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->listen_http_port, 9090);
  EXPECT_EQ(c->grace_time, 72);
  EXPECT_EQ(c->bootstrap_grant_tokens, 1000);
  EXPECT_DOUBLE_EQ(c->health_grace_time, 1.0);
  EXPECT_FALSE(fs::exists(path(d.path())));
}

TEST(CenterConfig, SavesEveryKeyInOrderAtomicallyWith0600) {
  TempDir d;
  // The "sub" directory does not exist yet, so this also checks that Save creates it.
  ASSERT_TRUE(Default().Save(d.path() / "sub").ok());
  std::ifstream in(path(d.path() / "sub"));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Comparing the whole text pins key order, quoting of empty strings and the [] form; a new key
  // in MarshalConfig must be added here too.
  EXPECT_EQ(text,
            "listen_http_port: 9090\ngrace_time: 72\nunit_seconds: 3600\nrate: 1\n"
            "system_fee_rate_percent: 0\nbootstrap_grant_tokens: 1000\nadmin_token: \"\"\n"
            "rebalance_reserve_time: 1\nrebalance_reserve_pool_cap: 100000\nfirst_period_time: 1\n"
            "holding_time: 0\nfailure_penalty_rank: 1\nhealth_grace_time: 1\n"
            "audit_interval_seconds: 0\nofficial_nodes: []\ndownload_url: \"\"\n"
            "tls_cert_file: \"\"\ntls_key_file: \"\"\nmax_requests_per_address: 0\n"
            "grants_per_address_per_day: 3\ngrants_per_day: 1000\ntrusted_proxies: []\n");
  struct stat st {};
  ASSERT_EQ(::stat(path(d.path() / "sub").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(path(d.path() / "sub").string() + ".tmp"));
}

TEST(CenterConfig, PartialFileReadsZerosAndRoundTripsTheRoster) {
  TempDir d;
  {
    // The inner scope closes the stream, which flushes the text before Load reads it.
    std::ofstream out(path(d.path()));
    out << "rate: 5\n";
  }
  auto c = Load(d.path());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->rate, 5);
  EXPECT_EQ(c->grace_time, 0);
  EXPECT_EQ(c->listen_http_port, 0);
  EXPECT_EQ(c->admin_token, "");

  c->UpsertOfficialNode({"k1", "p1", {"/ip4/1.2.3.4/tcp/1"}});
  c->UpsertOfficialNode({"k2", "p2", {"/ip4/1.2.3.4/tcp/2"}});
  // The address "true" would come back as a boolean if it were written unquoted.
  c->UpsertOfficialNode({"k1", "p1b", {"/dns4/x/tcp/3", "true"}});  // replaced in place
  c->download_url = "123";  // text that YAML would read as a number
  ASSERT_TRUE(c->Save(d.path()).ok());
  auto back = Load(d.path());
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->official_nodes.size(), 2u);
  EXPECT_EQ(back->official_nodes[0].peer_id, "p1b");
  EXPECT_EQ(back->official_nodes[0].multiaddrs[1], "true");
  EXPECT_EQ(back->download_url, "123");
  // The second removal finds nothing, and k2 has moved up to index 0.
  EXPECT_TRUE(back->RemoveOfficialNode("k1"));
  EXPECT_FALSE(back->RemoveOfficialNode("k1"));
  EXPECT_EQ(back->official_nodes[0].pubkey, "k2");
}

TEST(CenterConfig, BadFilesAreReportedNotGuessed) {
  TempDir d;
  // In turn: broken syntax, a text where a number belongs, a scalar in place of the list, a root
  // that is not a map, and a value out of range.
  for (std::string bad : {"rate: [1\n", "rate: abc\n", "official_nodes: 5\n", "- 1\n",
                          "max_requests_per_address: -1\n"}) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // Load.
    std::ofstream(path(d.path())) << bad;
    auto c = Load(d.path());
    ASSERT_FALSE(c.ok()) << bad;
    // rfind with position 0 can match only at the start, which makes this a prefix check.
    EXPECT_EQ(c.error().Message().rfind("parse center config: ", 0), 0u) << c.error().Message();
  }
}


}  // namespace
}  // namespace lodestash::center
