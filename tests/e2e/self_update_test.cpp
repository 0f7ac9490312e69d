// Self-update from end to end: a `gui` box whose center names a release
// archive signed with tools/release-sign installs it over its own
// executable, and the new process takes over the web UI port.
//
// The program under test is a build that trusts the test's release key
// (LODESTASH_TESTKEY_BIN); it runs from a copy in a temporary folder, which
// the update replaces.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "center/testing/test_center.h"
#include "e2e/e2e_util.h"
#include "http/client.h"
#include "http/listen.h"
#include "selfupdate/testing/release_server.h"
#include "util/testing/eventually.h"
#include "util/testing/temp_dir.h"

namespace lodestash::e2e {
namespace {

using namespace std::chrono_literals;
using util::testing::ChildProcess;

// The private half of the key whose public half the test build trusts
// (tests/e2e/CMakeLists.txt). A test key: it signs nothing else.
constexpr const char* kReleaseKeyHex =
    "d9acdb38633088a89a4306257b5416a96cc8a9daf0752a50952b04d7f89c4f71"
    "f72ca144891add54f9e17f7ce819117933a99d48bf8fc8da1cd2bce2777c23c9";

util::Result<http::ClientResponse> call(int port, const std::string& method,
                                        const std::string& path, std::string body = "") {
  http::ClientRequest req{
      method, fmt::format("http://127.0.0.1:{}{}", port, path), {}, std::move(body)};
  auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), 60s);
  return http::Do(ctx, req);
}

int freePort() {
  auto l = http::Listen("127.0.0.1", 0);
  return l.ok() ? l->port() : 0;
}

TEST(SelfUpdate, SignedReleaseIsInstalledAndTheNewProcessTakesThePort) {
  util::testing::TempDir tmp("self-update-test-");
  const fs::path bin = tmp.path() / "bin";
  const fs::path exe = bin / "lodestash";
  fs::create_directories(bin);
  fs::copy_file(LODESTASH_TESTKEY_BIN, exe);

  // The release: this program with a marker after its end (the loader
  // never reads it), under the name in capitals, signed by the tool.
  const std::string release = ReadText(exe) + "\n# release 2026-09-01.1\n";
  const std::string zip =
      selfupdate::testing::MakeZip({{"README", "notes"}, {"LODESTASH", release}},
                                   /*store=*/true);
  WriteText(tmp.path() / "release.key", std::string(kReleaseKeyHex) + "\n");
  WriteText(tmp.path() / "lodestash.zip", zip);
  Ran signing = RunProgramToEnd({RELEASE_SIGN_BIN, "sign", (tmp.path() / "release.key").string(),
                                 (tmp.path() / "lodestash.zip").string()});
  ASSERT_EQ(signing.exitCode, 0) << signing.Text();
  selfupdate::testing::ReleaseServer releases;
  releases.Put("/r/lodestash.zip", zip);
  releases.Put("/r/lodestash.zip.sig", ReadText(tmp.path() / "lodestash.zip.sig"));

  center::Config centerCfg;
  centerCfg.download_url = releases.url("/r/lodestash.zip");
  center::testing::TestCenter center(tmp.path() / "center", center::testing::GenerousSettings(),
                                     centerCfg);
  ASSERT_TRUE(center.Ok()) << center.Failure();

  const int port = freePort();
  ChildProcess box({exe.string(), "gui", "-data", (tmp.path() / "box").string(), "-http-port",
                    std::to_string(port), "-p2p-port", "4790", "-no-browser", "-center-url",
                    center.URL()});
  ASSERT_FALSE(box.WaitLine("lodestash web UI: ").empty())
      << ::testing::PrintToString(box.Output());
  auto init = call(port, "POST", "/api/init", R"({"passphrase":"correct horse"})");
  ASSERT_TRUE(init.ok()) << init.error().Message();
  ASSERT_EQ(init->status, 200) << init->body;

  auto applied = call(port, "POST", "/api/apply-update");
  ASSERT_TRUE(applied.ok()) << applied.error().Message();
  ASSERT_EQ(applied->body, "{\"ok\":true}\n") << ::testing::PrintToString(box.Output());
  // The old process ends on its own once the answer is out.
  int status = box.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(box.Output().Has("update applied, relaunching"));

  // The new process serves the same box on the same port, locked.
  std::string state;
  ASSERT_TRUE(util::testing::Eventually(
      [&] {
        auto r = call(port, "GET", "/api/state");
        state = r.ok() ? r->body : r.error().Message();
        return r.ok() && r->status == 200;
      },
      60s))
      << state << ::testing::PrintToString(box.Output());
  EXPECT_EQ(state, fmt::format(R"({{"initialized":true,"unlocked":false,"space_path":"{}"}})"
                               "\n",
                               (tmp.path() / "box" / "cache").string()));
  EXPECT_TRUE(ReadText(exe) == release) << "the release is not installed";
  // The new process removed its predecessor and no download is left.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(bin)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"lodestash"});

  auto quit = call(port, "POST", "/api/quit");
  ASSERT_TRUE(quit.ok()) << quit.error().Message();
  // The new process shares the old one's output: it ends with it.
  EXPECT_FALSE(box.WaitLine(std::string(ChildProcess::kOutputEnded)).empty());
  EXPECT_EQ(box.Output().CountPrefix("lodestash web UI: "), 2u)
      << ::testing::PrintToString(box.Output());
}

}  // namespace
}  // namespace lodestash::e2e
