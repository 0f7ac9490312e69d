// Apply against a real HTTP server on loopback, installing into a temporary
// folder instead of over the test binary.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "crypto/ed25519.h"
#include "selfupdate/release_keys.h"
#include "selfupdate/selfupdate.h"
#include "selfupdate/testing/release_server.h"
#include "util/hex.h"
#include "util/testing/eventually.h"
#include "util/testing/temp_dir.h"

namespace lodestash::selfupdate {
namespace {

namespace fs = std::filesystem;
// Checks what an update leaves on disk and how it restarts the program. The fixture fills a
// temporary folder with an old program and a leftover `.old` file, and sets up options with two
// release keys and a launch hook that records the process instead of starting it. The tests put an
// archive and its signature on the server, call Apply, and compare error text, file contents, the
// folder's listing and the recorded launches. Parsing of signature files and key lists is tested
// at the end without the fixture.
constexpr size_t kMiB = 1u << 20;

using testing::HexSignature;
using testing::MakeZip;
using testing::Program;

std::string readFile(const fs::path& p) { return testing::ReadWholeFile(p); }

void writeFile(const fs::path& p, std::string_view data) {
  // The stream is a temporary, so the data is flushed and the file closed by the end of the
  // statement.
  std::ofstream(p, std::ios::binary) << data;
}

// GoogleTest builds a new fixture for each test, so folder, server and recorded launches are not
// shared between tests.
class ApplyTest : public ::testing::Test {
 protected:
  ApplyTest()
      : key_(crypto::SigningKeyFromSeed(Bytes(32, 7))),
        otherKey_(crypto::SigningKeyFromSeed(Bytes(32, 8))) {
    exe_ = tmp_.path() / "lodestash-test";
    writeFile(exe_, "old program");
    // A successful update must replace this file, and a refused one must leave it alone.
    writeFile(path(".old"), "left from an earlier update");
    opts_.executable = exe_;
    // The key that signs the releases comes second, so each accepted update also shows that the
    // check goes past the first key.
    opts_.releaseKeys =
        std::vector<Bytes>{crypto::PublicKeyOf(otherKey_), crypto::PublicKeyOf(key_)};
    // Reads launchResult_ only when called, so a test may set it after the fixture is built.
    opts_.launch = [this](const platform::ProcessSpec& process) {
      launched_.push_back(process);
      return launchResult_;
    };
  }

  fs::path path(std::string_view suffix) const {
    fs::path p = exe_;
    p += std::string(suffix);
    return p;
  }
  std::string hexSignature(const std::string& archive, const Bytes& key) const {
    return HexSignature(archive, key);
  }
  // Publishes an archive and its hex signature by the release key.
  std::string publish(const std::string& archive) {
    server_.Put("/r/update.zip", archive);
    // Sits at the archive's path plus ".sig", where Apply looks for it.
    server_.Put("/r/update.zip.sig", hexSignature(archive, key_));
    return server_.url("/r/update.zip");
  }
  // Lists the whole folder, so a staging zip or `.update` file left behind shows up as an extra
  // name.
  std::set<std::string> folder() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp_.path())) names.insert(e.path().filename());
    return names;
  }

  util::testing::TempDir tmp_;
  fs::path exe_;
  Bytes key_, otherKey_;
  testing::ReleaseServer server_;
  ApplyOptions opts_;
  std::vector<platform::ProcessSpec> launched_;
  // Left at its default it stands for a successful launch, which the installing tests rely on.
  util::Status launchResult_;
};

TEST_F(ApplyTest, InstallsTheSignedReleaseAndRelaunches) {
  // The first entry matching the name regardless of case wins; a folder of
  // that name and other files are passed over.
  const std::string fresh = Program("new program", kMiB);
  // The folder entry has an empty last element and README.txt differs, so index 2,
  // "bin/LODESTASH-TEST", is taken and index 3 is never looked at.
  const std::string zip = MakeZip({{"lodestash-test/", ""},
                                   {"bin/README.txt", "read me"},
                                   {"bin/LODESTASH-TEST", fresh},
                                   {"lodestash-test", Program("second match", kMiB)}});
  for (bool rawSignature : {false, true}) {
    SCOPED_TRACE(rawSignature ? "raw signature" : "hex signature");
    // The first round has replaced both files. Without this reset the second would find the new
    // program in `.old`.
    writeFile(exe_, "old program");
    writeFile(path(".old"), "left from an earlier update");
    launched_.clear();
    std::string url = publish(zip);
    if (rawSignature) {
      Bytes sig = crypto::Sign(key_, AsBytes(zip));
      // Overwrites the hex signature that publish has just stored; the archive stays the same.
      server_.Put("/r/update.zip.sig", std::string(AsString(sig)));
    }

    auto st = Apply(util::Context::Background(), url, opts_);
    ASSERT_TRUE(st.ok()) << st.error().Message();

    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both programs, about 1 MiB each,
    // on a mismatch.
    EXPECT_TRUE(readFile(exe_) == fresh);
    EXPECT_NE(fs::status(exe_).permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(readFile(path(".old")), "old program");  // the earlier .old is gone
    EXPECT_EQ(folder(), (std::set<std::string>{"lodestash-test", "lodestash-test.old"}));

    ASSERT_EQ(launched_.size(), 1u);
    const auto& process = launched_[0];
    // Apply resolves links in the path, and the temporary folder may itself lie behind one.
    EXPECT_EQ(process.program, fs::canonical(exe_));
    auto args = platform::CommandLineArgs();
    ASSERT_TRUE(args.ok());
    EXPECT_EQ(process.args, args.value());
    EXPECT_EQ(process.workingDir, fs::current_path());
    auto env = platform::Environment();
    // The marker is expected last, since Apply appends it to the current environment.
    env.push_back("LODESTASH_SELFUPDATE=1");
    EXPECT_EQ(process.env, env);
  }
}

TEST_F(ApplyTest, FollowsRedirectsToTheReleaseAndItsSignature) {
  // Releases are often published behind a redirect to where the files are
  // stored; the signature sits beside the archive's published name.
  const std::string fresh = Program("new program", kMiB);
  std::string stored = publish(MakeZip({{"lodestash-test", fresh}}));
  server_.Redirect("/latest/update.zip", stored);
  // Needed as its own redirect: Apply adds ".sig" to the address it was given, not to the one the
  // archive was redirected to.
  server_.Redirect("/latest/update.zip.sig", "/r/update.zip.sig");

  auto st = Apply(util::Context::Background(), server_.url("/latest/update.zip"), opts_);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_TRUE(readFile(exe_) == fresh);
  EXPECT_EQ(launched_.size(), 1u);
}

TEST_F(ApplyTest, RefusalsChangeNothing) {
  // Exactly the smallest size accepted, so a case using this archive fails for its own reason and
  // not for its length.
  const std::string good = MakeZip({{"lodestash-test", Program("new", kMiB)}});
  struct Case {
    std::string name;
    std::string archive;                   // served at /r/update.zip
    std::optional<std::string> signature;  // at .sig; unset: 404
    std::string want;                      // the whole error, or its start when it ends in ": "
    int archiveStatus = 200;
    std::string url = "/r/update.zip";
    // Unset keeps the fixture's two keys; an empty list plays a build without any.
    std::optional<std::vector<Bytes>> keys = std::nullopt;
    uint64_t maxArchiveBytes = uint64_t{1} << 30;
  };
  const std::string other = MakeZip({{"lodestash-test", Program("other", kMiB)}});
  // Together the cases stop Apply at successive stages, from the checks before any download to the
  // size check after unpacking. The "truncated" one gets furthest: 1 MiB less one byte is 1048575,
  // just under the minimum, so `.update` has already been written and must be removed again.
  std::vector<Case> cases = {
      {"unsigned", good, std::nullopt, "download update signature: HTTP 404"},
      {"signed by a key the build does not trust", good,
       util::HexEncode(crypto::Sign(crypto::SigningKeyFromSeed(Bytes(32, 9)), AsBytes(good))),
       "update signature verification failed"},
      {"signature of a different archive", good, hexSignature(other, key_),
       "update signature verification failed"},
      {"malformed signature", good, "abc", "update signature verification failed"},
      {"oversized signature file", good, std::string(5000, 'a'), "download update signature: "},
      {"archive missing", "", std::nullopt, "download update: HTTP 503", 503},
      {"not a zip", "plain text", hexSignature("plain text", key_),
       "open downloaded update as zip: "},
      {"no matching entry", MakeZip({{"lodestash-test.exe", Program("x", kMiB)}}), std::nullopt,
       "downloaded update doesn't contain lodestash-test"},
      {"only a folder of that name",
       MakeZip({{"lodestash-test/", ""}, {"lodestash-test/notes", Program("x", kMiB)}}),
       std::nullopt, "downloaded update doesn't contain lodestash-test"},
      {"truncated", MakeZip({{"lodestash-test", Program("short", kMiB - 1)}}), std::nullopt,
       "downloaded executable looks truncated (1048575 bytes)"},
      {"no download URL", good, std::nullopt, "no download URL configured", 200, ""},
      {"no release key", good, std::nullopt, "updates refused: no release key in this build", 200,
       "/r/update.zip", std::vector<Bytes>{}},
      {"archive larger than allowed", good, std::nullopt, "download update: ", 200, "/r/update.zip",
       std::nullopt, 1000},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Otherwise the signature of the case before would still be served to "unsigned", which needs
    // a 404.
    server_.Clear();
    server_.Put("/r/update.zip", c.archive, c.archiveStatus);
    // Cases about the archive itself carry a valid signature.
    std::string sig = c.signature ? *c.signature : hexSignature(c.archive, key_);
    // An unset signature is filled in with a valid one, except where the expected error is about
    // downloading it. So "truncated" gets a valid signature, "unsigned" gets none, and "oversized
    // signature file" gets its own 5000 bytes.
    if (c.signature || c.want.rfind("download update signature", 0) != 0) {
      server_.Put("/r/update.zip.sig", sig);
    }
    // A copy, so one case's keys and size limit don't carry over into the next.
    ApplyOptions opts = opts_;
    if (c.keys) opts.releaseKeys = c.keys;
    opts.maxArchiveBytes = c.maxArchiveBytes;

    auto st = Apply(util::Context::Background(), c.url.empty() ? "" : server_.url(c.url), opts);
    ASSERT_FALSE(st.ok());
    // Only the start is compared here, as the rest of the message comes from the zip library or
    // the HTTP client.
    if (c.want.ends_with(": ")) {
      EXPECT_EQ(st.error().Message().rfind(c.want, 0), 0u) << st.error().Message();
    } else {
      EXPECT_EQ(st.error().Message(), c.want);
    }
    EXPECT_EQ(readFile(exe_), "old program");
    // Apply deletes the earlier `.old` just before the renames, so finding it intact shows that
    // the refusal came sooner.
    EXPECT_EQ(readFile(path(".old")), "left from an earlier update");
    EXPECT_EQ(folder(), (std::set<std::string>{"lodestash-test", "lodestash-test.old"}));
    EXPECT_TRUE(launched_.empty());
  }
}

// The swap is not undone when the launch fails: the new program stays in place and the previous
// one remains as `.old`.
TEST_F(ApplyTest, FailedRelaunchKeepsTheNewExecutable) {
  const std::string fresh = Program("new", kMiB);
  launchResult_ = util::Error::New("no such program");
  auto st =
      Apply(util::Context::Background(), publish(MakeZip({{"lodestash-test", fresh}})), opts_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "relaunch updated app: no such program");
  EXPECT_TRUE(readFile(exe_) == fresh);
  EXPECT_EQ(readFile(path(".old")), "old program");
}

TEST_F(ApplyTest, RelaunchesTheInstalledProgramForReal) {
  // The release is a shell script padded past 1 MiB that records how it was
  // started.
  fs::path report = tmp_.path() / "report.txt";
  // The report is written under a temporary name and then moved, so once report.txt exists it is
  // complete and the wait below cannot read half of it.
  std::string script =
      "#!/bin/sh\n"
      "{ for a in \"$@\"; do echo \"arg=$a\"; done\n"
      "  echo \"pwd=$(pwd)\"\n"
      "  echo \"selfupdate=$LODESTASH_SELFUPDATE\"\n"
      "} > " +
      report.string() +
      ".tmp\n"
      "mv " +
      report.string() + ".tmp " + report.string() +
      "\n"
      "exit 0\n";
  // Brings the script over the minimum size. The shell has left at "exit 0" before it gets to this
  // line, which is a comment in any case.
  script += "#" + std::string(kMiB, 'x') + "\n";
  opts_.launch = nullptr;  // the real platform start
  auto st =
      Apply(util::Context::Background(), publish(MakeZip({{"lodestash-test", script}})), opts_);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  // Apply returns once the process has started, not when it has finished, so the report has to be
  // waited for.
  ASSERT_TRUE(util::testing::Eventually([&] { return fs::exists(report); }));
  std::string want;
  auto args = platform::CommandLineArgs();
  ASSERT_TRUE(args.ok());
  // The script's "$@" leaves out the program's own name, so the arguments passed on must leave it
  // out too.
  for (const auto& a : args.value()) want += "arg=" + a + "\n";
  want += "pwd=" + fs::current_path().string() + "\nselfupdate=1\n";
  EXPECT_EQ(readFile(report), want);
}

TEST(ReleaseKeys, SignatureFilesAndKeyLists) {
  // 0x41 is the letter A, a hex digit, yet a body of 64 bytes is taken as the raw signature and
  // not decoded into 32 bytes.
  Bytes raw(64, 0x41);  // 64 bytes that also look like hex text
  EXPECT_EQ(ParseSignatureFile(AsString(raw)), raw);
  // 128 hex digits decode to 64 bytes, each "AA" giving 0xaa. Upper case is accepted and the
  // surrounding whitespace dropped.
  EXPECT_EQ(ParseSignatureFile(" " + std::string(128, 'A') + "\r\n"), Bytes(64, 0xaa));
  // One digit short; the next line has the right length but a character that is no hex digit.
  EXPECT_FALSE(ParseSignatureFile(std::string(127, 'a')));
  EXPECT_FALSE(ParseSignatureFile(std::string(128, 'g')));
  EXPECT_FALSE(ParseSignatureFile(""));

  std::string k1(64, 'a'), k2(64, 'B');
  // Both ";" and "," separate keys, and the blank piece after the last comma is skipped, leaving
  // two.
  auto keys = ParseReleaseKeys(k1 + ";" + k2 + ", ");
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->size(), 2u);
  // An empty list parses as no keys, which Apply then refuses, while a malformed key below fails
  // the whole list even beside a good one.
  EXPECT_EQ(ParseReleaseKeys("")->size(), 0u);
  EXPECT_FALSE(ParseReleaseKeys(k1 + ";abc"));
}

}  // namespace
}  // namespace lodestash::selfupdate
