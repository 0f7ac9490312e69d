// `run` and `get` as a user runs them: the real executable on instances in a
// temporary folder, the passphrase given through LODESTASH_PASSPHRASE.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/manifest_store.h"
#include "config/config.h"
#include "crypto/cryptostore.h"
#include "crypto/ed25519.h"
#include "crypto/identity.h"
#include "crypto/keywrap.h"
#include "e2e/e2e_util.h"
#include "util/testing/eventually.h"
#include "util/testing/temp_dir.h"

namespace lodestash::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using util::testing::ChildProcess;

// Checks two subcommands from outside: each test prepares instance folders on disk, starts the
// executable with the passphrase in its environment, then judges it by exit code, output lines and
// the files left behind. The fixture supplies the folder, the environment and the common
// arguments. Most tests get their instance from `init`, which has to finish before the command
// under test; the last one writes config and manifest itself, because it needs to know the master
// key. File checks come after the process has ended, except where a test needs a live one.
const std::string kPass = "correct horse";

class RunGet : public ::testing::Test {
 protected:
  // An instance made by `init`, with the test's passphrase.
  void initInstance(const std::string& name) {
    // RunToEnd puts the executable in front of these arguments, so the list starts with the
    // subcommand.
    Ran r = RunToEnd(
        {"init", "-instances-dir", instances_.string(), "-name", name, "-port", "4600"}, env());
    // A failed ASSERT only leaves this helper, not the test that called it; callers wrap the call
    // in ASSERT_NO_FATAL_FAILURE so that they stop too.
    ASSERT_EQ(r.exitCode, 0) << r.Text();
  }
  Env env(const std::string& pass = kPass) const { return {{"LODESTASH_PASSPHRASE", pass}}; }
  std::vector<std::string> box(const std::string& cmd, const std::string& name) const {
    return {cmd, "-instances-dir", instances_.string(), "-name", name};
  }

  util::testing::TempDir tmp_{"run-get-test-"};
  // Declared after tmp_ because its initializer reads tmp_.path(), and members are initialized in
  // declaration order.
  const fs::path instances_ = tmp_.path() / "instances";
};

TEST_F(RunGet, HelpListsTheFlags) {
  struct Case {
    std::string command;
    std::vector<std::string> listing;
  } cases[] = {
      {"run",
       {"Usage of run:", "  -instances-dir string",
        "    \troot directory holding instance subfolders (default \"instances\")",
        "  -name string", "    \tinstance name"}},
      {"get",
       {"Usage of get:", "  -file string",
        "    \trelative path (as given to config -sync-folder) to reconstruct",
        "  -instances-dir string",
        "    \troot directory holding instance subfolders (default \"instances\")",
        "  -name string", "    \tinstance name", "  -out string", "    \toutput path"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    Ran r = RunToEnd({c.command, "-h"});
    EXPECT_EQ(r.exitCode, 0);
    // The whole output is compared in order, so a flag that is added, renamed or reworded must be
    // changed here as well.
    EXPECT_EQ(r.lines, c.listing);
  }
}

// The two cases with a missing flag carry the right passphrase, so the flag check alone can
// explain their error; the other two have complete flags and differ only in the passphrase.
TEST_F(RunGet, MissingFlagsAndAWrongPassphraseStartNothing) {
  ASSERT_NO_FATAL_FAILURE(initInstance("alice"));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string pass;
    std::string want;
  } cases[] = {
      {"run without name",
       {"run", "-instances-dir", instances_.string()},
       kPass,
       "error: -name is required"},
      {"get without out",
       {"get", "-instances-dir", instances_.string(), "-name", "alice", "-file", "a"},
       kPass,
       "error: -name, -file and -out are required"},
      {"run, wrong passphrase", box("run", "alice"), "wrong",
       R"(error: wrong passphrase for instance "alice")"},
      {"get, wrong passphrase",
       {"get", "-instances-dir", instances_.string(), "-name", "alice", "-file", "a", "-out",
        (tmp_.path() / "out").string()},
       "wrong",
       R"(error: wrong passphrase for instance "alice")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ran r = RunToEnd(c.args, env(c.pass));
    EXPECT_EQ(r.exitCode, 1);
    // ElementsAre with one element also demands that nothing else is printed, before or after the
    // error.
    EXPECT_THAT(r.lines, ElementsAre(c.want));
  }
  // These paths would be traces of a command that got further than its checks: a rendezvous
  // record, the instance's cache or an output file.
  EXPECT_FALSE(fs::exists(instances_ / ".rendezvous"));
  EXPECT_FALSE(fs::exists(instances_ / "alice" / "cache"));
  EXPECT_FALSE(fs::exists(tmp_.path() / "out"));
}

// A box whose signing key does not open still runs; a second `run` of it is
// refused while the first one holds its data directory; SIGTERM stops the
// first in order.
TEST_F(RunGet, RunRefusesASecondProcessAndStopsOnSigterm) {
  ASSERT_NO_FATAL_FAILURE(initInstance("alice"));
  auto cfg = config::Load(instances_ / "alice");
  ASSERT_TRUE(cfg.ok());
  // Inverting one byte damages the wrapped signing key while the config stays well formed, so it
  // can still be saved and loaded; the master key is untouched.
  cfg->WrappedSigningKey[20] ^= 0xff;
  ASSERT_TRUE(config::Save(*cfg, instances_ / "alice").ok());

  std::vector<std::string> args = box("run", "alice");
  // ChildProcess takes a full argument vector, unlike RunToEnd, so the executable is inserted by
  // hand.
  args.insert(args.begin(), LODESTASH_BIN);
  ChildProcess first(args, env());
  std::string started = first.WaitLine("[alice] peer id ");
  ASSERT_THAT(started, HasSubstr(", listening on [/ip4/"))
      << ::testing::PrintToString(first.Output());
  // The prefix "[alice] peer id " is 16 characters long, so the id runs from index 16 up to the
  // first comma. Another instance name would shift that offset.
  const std::string id = started.substr(16, started.find(',') - 16);
  const fs::path record = instances_ / ".rendezvous" / (id + ".json");
  // The record may appear later than the printed line, hence the polling. Seeing it here also
  // gives the check for its absence after the stop its meaning.
  EXPECT_TRUE(util::testing::Eventually([&] { return fs::exists(record); }));

  // Must run while `first` is still alive, since the refusal depends on the running process.
  Ran second = RunToEnd(box("run", "alice"), env());
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_THAT(second.Text(), StartsWith(R"(error: instance "alice" is already running)"));

  // A process killed by the signal itself would fail WIFEXITED; exit code 0 shows that SIGTERM was
  // handled.
  int status = first.Stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(first.Output().Has("[alice] shutting down"))
      << ::testing::PrintToString(first.Output());
  EXPECT_FALSE(fs::exists(record));
  EXPECT_TRUE(config::Load(instances_ / "alice").ok());
}

// A get that fails never costs the user the file already at -out.
TEST_F(RunGet, GetOfAPathNeverSyncedLeavesTheOutputFileAlone) {
  ASSERT_NO_FATAL_FAILURE(initInstance("alice"));
  const fs::path out = tmp_.path() / "important.txt";
  WriteText(out, "precious bytes");
  Ran r = RunToEnd({"get", "-instances-dir", instances_.string(), "-name", "alice", "-file",
                    "never/synced.txt", "-out", out.string()},
                   env());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.Text(), HasSubstr("error: load manifest for never/synced.txt: ")) << r.Text();
  EXPECT_EQ(ReadText(out), "precious bytes");
}

// A manifest whose chunks no instance holds: with nobody to ask, the read
// ends with the client's not-found answer (the retrieval does not wait for
// holders to appear).
TEST_F(RunGet, GetWithNobodyToAskFailsWithNotFound) {
  const fs::path dir = instances_ / "alice";
  ASSERT_TRUE(crypto::LoadOrCreate(dir).ok());
  Bytes master(32, 3);
  // The same master key is wrapped into the config and given to the manifest store below. With two
  // different keys, `get` would unwrap one that does not fit the saved manifest and fail before it
  // looks for a chunk.
  auto wrapped = crypto::WrapKeys(kPass, master, crypto::SigningKeyFromSeed(Bytes(32, 4)));
  ASSERT_TRUE(wrapped.ok());
  config::Config cfg;
  cfg.Name = "alice";
  cfg.ListenPort = 4600;
  cfg.Replicas = 2;
  // The salt and both wrapped keys come from one WrapKeys call and have to be stored together for
  // kPass to open them.
  cfg.LocalSalt = wrapped->salt;
  cfg.WrappedMasterKey = wrapped->wrappedMasterKey;
  cfg.WrappedSigningKey = wrapped->wrappedSigningKey;
  ASSERT_TRUE(config::Save(cfg, dir).ok());
  client::manifestStore manifests(dir / "manifests", master, {});
  const std::string hash(64, 'c');
  // The manifest names a single chunk that is never stored, so `get` finds the file's entry but
  // not its content.
  ASSERT_TRUE(manifests.Save({"lost.txt", 10, 1700000000, {hash}}).ok());

  // A read that fails part way leaves the earlier file and no partial one.
  const fs::path outDir = tmp_.path() / "out";
  // The output gets a folder of its own so that the entry count below sees nothing but what `get`
  // leaves there.
  fs::create_directories(outDir);
  const fs::path out = outDir / "lost.txt";
  WriteText(out, "the good copy");
  Ran r = RunToEnd({"get", "-instances-dir", instances_.string(), "-name", "alice", "-file",
                    "lost.txt", "-out", out.string()},
                   env());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.lines, ::testing::Contains("error: chunk " + hash + ": chunk " + hash +
                                           " not found on any connected or discoverable peer"));
  EXPECT_EQ(ReadText(out), "the good copy");
  // The one entry is lost.txt; a leftover temporary file would make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(outDir), {}), 1);
  // get's discovery ended with it and took its record along.
  EXPECT_TRUE(fs::is_empty(instances_ / ".rendezvous"));
}

}  // namespace
}  // namespace lodestash::e2e
