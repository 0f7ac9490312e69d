// `gui` as a user runs it: the real executable on a data directory in a
// temporary folder, reached over loopback. Flags, the shown address, the
// log file, port fallback (and the wait of a process started by an
// update), the browser opener's failure, the guard against foreign hosts,
// stopping by signal or by the page, and the error path of a start without
// arguments.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "e2e/e2e_util.h"
#include "http/client.h"
#include "http/listen.h"
#include "http/testing/live_server.h"
#include "util/testing/temp_dir.h"

namespace lodestash::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using util::testing::ChildProcess;

// `count` consecutive free loopback ports, held until released: the first
// port of a run where every port could be bound.
class HeldPorts {
 public:
  explicit HeldPorts(int count) {
    for (int attempt = 0; attempt < 50 && held_.empty(); ++attempt) {
      auto first = http::Listen("127.0.0.1", 0);
      if (!first.ok() || first->port() + count > 65535) continue;
      std::vector<http::Listener> run;
      run.push_back(std::move(*first));
      for (int i = 1; i < count; ++i) {
        auto l = http::Listen("127.0.0.1", run[0].port() + i);
        if (!l.ok()) break;
        run.push_back(std::move(*l));
      }
      if (static_cast<int>(run.size()) == count) held_ = std::move(run);
    }
    EXPECT_EQ(static_cast<int>(held_.size()), count);
  }
  int first() const { return held_.empty() ? 0 : held_[0].port(); }
  void Release() { held_.clear(); }

 private:
  std::vector<http::Listener> held_;
};

util::Result<http::ClientResponse> call(int port, const std::string& method,
                                        const std::string& path, std::string body = "") {
  http::ClientRequest req{
      method, fmt::format("http://127.0.0.1:{}{}", port, path), {}, std::move(body)};
  auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), 30s);
  return http::Do(ctx, req);
}

class Gui : public ::testing::Test {
 protected:
  std::vector<std::string> gui(int port, std::vector<std::string> extra = {"-no-browser"}) const {
    std::vector<std::string> args = {
        LODESTASH_BIN,        "gui",       "-data", data_.string(), "-http-port",
        std::to_string(port), "-p2p-port", "4690",  "-center-url",  ""};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  std::string webUILine(int port) const {
    return fmt::format("lodestash web UI: http://127.0.0.1:{}/ (data: {})", port, data_.string());
  }

  util::testing::TempDir tmp_{"gui-test-"};
  const fs::path data_ = tmp_.path() / "box";
};

TEST_F(Gui, HelpAndBadFlags) {
  Ran help = RunToEnd({"gui", "-h"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_THAT(help.lines, ::testing::IsSupersetOf(
                              {"Usage of gui:", "  -no-browser",
                               "    \tdon't automatically open a browser window",
                               "  -http-port int", "    \tlocal web UI port (default 8787)",
                               "    \taddress the web UI listens on (default \"127.0.0.1\")"}))
      << help.Text();
  EXPECT_THAT(help.Text(), HasSubstr("(default \"http://127.0.0.1:9090\")"));
  Ran bad = RunToEnd({"gui", "-no-such-flag"});
  EXPECT_EQ(bad.exitCode, 2) << bad.Text();
  EXPECT_THAT(bad.Text(), HasSubstr("flag provided but not defined: -no-such-flag"));
}

TEST_F(Gui, ServesLogsGuardsAndStopsOnSignal) {
  HeldPorts port(1);
  int p = port.first();
  port.Release();
  // No browser opener on the path: the failure is logged, serving goes on.
  ChildProcess ui(gui(p, {}), {{"PATH", "/nonexistent"}});
  ASSERT_FALSE(ui.WaitLine(webUILine(p)).empty()) << ::testing::PrintToString(ui.Output());
  EXPECT_FALSE(ui.WaitLine(fmt::format("could not auto-open a browser (open "
                                       "http://127.0.0.1:{}/ manually): start xdg-open: ",
                                       p))
                   .empty())
      << ::testing::PrintToString(ui.Output());

  auto state = call(p, "GET", "/api/state");
  ASSERT_TRUE(state.ok()) << state.error().Message();
  EXPECT_EQ(state->body, fmt::format(R"({{"initialized":false,"unlocked":false,)"
                                     R"("space_path":"{}"}})"
                                     "\n",
                                     (data_ / "cache").string()));
  // A name rebound to loopback by a foreign site is refused.
  std::string raw = http::testing::RawExchange(
      p, "GET /api/state HTTP/1.1\r\nHost: attacker.example\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(raw.rfind("HTTP/1.1 403", 0), 0u) << raw;

  int status = ui.Stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The log file holds every line with its local time stamp.
  std::string log = ReadText(data_ / "lodestash.log");
  EXPECT_TRUE(std::regex_search(
      log,
      std::regex(R"((^|\n)\d{4}-\d\d-\d\d \d\d:\d\d:\d\d lodestash web UI: http://127\.0\.0\.1:)" +
                 std::to_string(p) + R"(/ \(data: )")))
      << log;
  EXPECT_EQ(fs::status(data_).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(data_ / "lodestash.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Gui, PortInUseMovesOnAndTheQuitRouteEndsTheProgram) {
  HeldPorts taken(1);
  const int p = taken.first();
  ChildProcess ui(gui(p));
  ASSERT_FALSE(ui.WaitLine(webUILine(p + 1)).empty()) << ::testing::PrintToString(ui.Output());
  EXPECT_TRUE(
      ui.Output().Has(fmt::format("port {} was already in use, using {} instead", p, p + 1)));
  auto quit = call(p + 1, "POST", "/api/quit");
  ASSERT_TRUE(quit.ok()) << quit.error().Message();
  EXPECT_EQ(quit->body, "{\"ok\":true}\n");
  int status = ui.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(Gui, AllTenPortsTaken) {
  HeldPorts taken(10);
  const int p = taken.first();
  Ran r = RunProgramToEnd(gui(p));
  EXPECT_EQ(r.exitCode, 1);
  const std::string msg = fmt::format("ports {}-{} are all already in use", p, p + 9);
  EXPECT_THAT(r.lines, ::testing::Contains("fatal: " + msg)) << r.Text();
  EXPECT_THAT(r.lines, ::testing::Contains("error: " + msg)) << r.Text();
}

// A process started by an update waits for its predecessor's port instead
// of moving to the next one.
TEST_F(Gui, AfterAnUpdateTheSamePortIsAwaited) {
  HeldPorts taken(1);
  const int p = taken.first();
  ChildProcess ui(
      {"/bin/sh", "-c", "echo started; exec \"$0\" \"$@\"", LODESTASH_BIN, "gui", "-data",
       data_.string(), "-http-port", std::to_string(p), "-no-browser", "-center-url", ""},
      {{"LODESTASH_SELFUPDATE", "1"}});
  ASSERT_FALSE(ui.WaitLine("started").empty());
  // While the port is held the program neither serves nor moves on.
  EXPECT_TRUE(ui.WaitLine("lodestash web UI: ", 1500ms).empty());
  taken.Release();
  ASSERT_FALSE(ui.WaitLine("lodestash web UI: ").empty()) << ::testing::PrintToString(ui.Output());
  EXPECT_TRUE(ui.Output().Has(webUILine(p))) << ::testing::PrintToString(ui.Output());
  EXPECT_EQ(ui.Stop(SIGINT), 0);
}

TEST_F(Gui, WildcardBindIsShownAsLoopbackWithAWarning) {
  HeldPorts port(1);
  int p = port.first();
  port.Release();
  ChildProcess ui(gui(p, {"-no-browser", "-bind", "0.0.0.0"}));
  ASSERT_FALSE(ui.WaitLine(webUILine(p)).empty()) << ::testing::PrintToString(ui.Output());
  EXPECT_FALSE(ui.WaitLine("warning: the web UI has no authentication").empty());
  auto state = call(p, "GET", "/api/state");
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->status, 200);
  EXPECT_EQ(ui.Stop(SIGTERM), 0);
}

TEST_F(Gui, WithoutArgumentsAnErrorWaitsForEnter) {
  // "data" is a file here, so the default data directory cannot be made.
  WriteText(tmp_.path() / "data", "not a folder");
  ChildProcess p(
      {"/bin/sh", "-c", "cd \"$1\" && echo | exec \"$0\"", LODESTASH_BIN, tmp_.path().string()});
  int status = p.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  ASSERT_FALSE(p.WaitLine(std::string(ChildProcess::kOutputEnded)).empty());
  auto lines = p.Output().All();
  ASSERT_GE(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_THAT(lines[lines.size() - 4], ::testing::StartsWith("error: "));
  EXPECT_EQ(lines[lines.size() - 3], "");
  EXPECT_EQ(lines[lines.size() - 2], "Press Enter to close this window...");
}

}  // namespace
}  // namespace lodestash::e2e
