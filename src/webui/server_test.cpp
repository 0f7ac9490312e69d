// The web UI server on a loopback port behind its guard, with boxes on
// loopback hosts: the state machine, the error shapes, the routing rules,
// the settings routes, and the center routes against a real center that
// then goes away.
#include "webui/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "center/testing/test_center.h"
#include "config/config.h"
#include "crypto/ed25519.h"
#include "crypto/mnemonic.h"
#include "platform/platform.h"
#include "selfupdate/testing/release_server.h"
#include "util/testing/eventually.h"
#include "util/testing/log_lines.h"
#include "util/testing/temp_dir.h"
#include "webui/testing/ui_server.h"

namespace lodestash::webui {
namespace {

namespace fs = std::filesystem;
using testing::Answer;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::TestUI;
using util::testing::LogLines;
using util::testing::TempDir;

// The whole body, final newline included, since the tests compare it byte for byte. Node routes
// answer with it both before a box is set up and after a lock.
constexpr const char* kLocked = "{\"code\":\"locked\",\"error\":\"locked\"}\n";

// Builds the exact body of a state answer, so the member order and the final newline count.
// `space` defaults to empty because the lock and unlock answers carry an empty space_path, while
// GET /api/state fills it in. The path is inserted without JSON escaping, so it must hold no
// quotes or backslashes.
std::string stateBody(bool initialized, bool unlocked, const std::string& space = "") {
  return fmt::format(R"({{"initialized":{},"unlocked":{},"space_path":"{}"}})"
                     "\n",
                     initialized, unlocked, space);
}

// Each test gets a new fixture, hence its own directory and log. A TestUI is a local of the test
// body, so it is gone before the members it uses are destroyed.
class ServerTest : public ::testing::Test {
 protected:
  TempDir tmp_{"webui-"};
  // Reads tmp_, so it must stay declared after it. The directory is only named here, not created;
  // its last part, "box", comes back as the configured name after setup.
  fs::path dir_ = tmp_.path() / "box";
  LogLines log_;
};

// One walk through every state, each step's exact answer. A step's `want`
// is the whole body; an empty `want` checks the status only.
TEST_F(ServerTest, StateMachineAndErrorShapes) {
  TestUI ui(dir_, "", {}, log_.Log());
  const std::string space = (dir_ / "cache").string();
  // A valid phrase, so that the recover step below can only be refused for the box that already
  // exists and not for a bad mnemonic.
  const std::string phrase = *crypto::Generate();
  struct Step {
    const char* name;
    std::string method, path, body;
    int status;
    std::string want;
  };
  // These steps share one server and must all leave it without a box. The malformed body and the
  // non-multipart upload get 409 and not 400: the locked state is tested before the body is looked
  // at. The 7-byte passphrase is one short of the limit of 8.
  const std::vector<Step> fresh = {
      {"fresh state", "GET", "/api/state", "", 200, stateBody(false, false, space)},
      {"unlock before init", "POST", "/api/unlock", R"({"passphrase":"x"})", 409,
       "{\"code\":\"not_initialized\",\"error\":\"not initialized\"}\n"},
      {"lock before init", "POST", "/api/lock", "", 200, stateBody(false, false)},
      {"node route", "GET", "/api/status", "", 409, kLocked},
      {"node route, malformed body", "POST", "/api/provider/config", "{nope", 409, kLocked},
      {"upload, not even multipart", "POST", "/api/space/upload", "x", 409, kLocked},
      {"7-byte passphrase", "POST", "/api/init", R"({"passphrase":"1234567"})", 400,
       "{\"code\":\"passphrase_too_short\",\"error\":\"passphrase must be at least 8 "
       "characters\"}\n"},
      {"bad phrase", "POST", "/api/recover",
       R"({"mnemonic":"abandon abandon","passphrase":"12345678"})", 400,
       "{\"code\":\"invalid_mnemonic\",\"error\":\"invalid mnemonic\"}\n"},
      {"member of the wrong type", "POST", "/api/init", R"({"passphrase":7})", 400,
       "{\"error\":\"json: cannot unmarshal number into member \\\"passphrase\\\" of type "
       "string\"}\n"},
  };
  for (const Step& s : fresh) {
    SCOPED_TRACE(s.name);
    Answer a = ui.Send(s.method, s.path, s.body);
    EXPECT_EQ(a.status, s.status) << a.body;
    // Holds for the refusals as much as for the successes. The second table has a 204 step, an
    // answer without a body, and its loop does not make this check.
    EXPECT_EQ(a.Header("Content-Type"), "application/json");
    if (!s.want.empty()) {
      EXPECT_EQ(a.body, s.want);
    }
  }
  // Nothing was written by the refused setups.
  EXPECT_FALSE(config::Exists(dir_));

  // A body the JSON reader chokes on: its text, with markup escaped.
  Answer junk = ui.Post("/api/init", "<&>");
  EXPECT_EQ(junk.status, 400);
  // The parsed message holds a plain "<", while the raw body must hold only its escaped form. That
  // is why this check reads `json` and the next two read `body`.
  EXPECT_THAT(junk.json.value("error", ""), HasSubstr("<"));
  EXPECT_THAT(junk.body, HasSubstr("\\u003c"));
  EXPECT_EQ(junk.body.find('<'), std::string::npos);

  // Exactly 8 bytes, the shortest passphrase accepted, together with a member the route does not
  // know, which must be ignored and not refused.
  Answer init = ui.Post("/api/init", R"({"passphrase":"12345678","unknown":1})");
  ASSERT_EQ(init.status, 200) << init.body;
  const std::string mnemonic = init.json.value("mnemonic", "");
  // The phrase differs from run to run, so it is checked for validity first and then pasted into
  // the expected body below.
  EXPECT_TRUE(crypto::IsValid(mnemonic)) << mnemonic;
  EXPECT_EQ(init.body, fmt::format(R"({{"initialized":true,"unlocked":true,"space_path":"",)"
                                   R"("mnemonic":"{}"}})"
                                   "\n",
                                   mnemonic));
  // Read back from disk, which shows that setup saved the box and did not just keep it in memory.
  auto cfg = config::Load(dir_);
  ASSERT_TRUE(cfg.ok());
  // The request gave neither a name nor a replica count, so these are the values setup fills in by
  // itself.
  EXPECT_EQ(cfg->Name, "box");
  EXPECT_EQ(cfg->Replicas, 2);
  EXPECT_EQ(cfg->WrappedSigningKey.size(), 92u);

  // The order matters, as each step starts from the state the one before left. Init has left the
  // box unlocked, "lock" closes it, the wrong passphrase must keep it closed, and the last step
  // opens it again for the status checks after the loop. A second unlock answers 200 for any
  // passphrase, because there is nothing left to open.
  const std::vector<Step> unlocked = {
      {"state", "GET", "/api/state", "", 200, stateBody(true, true, space)},
      {"second init", "POST", "/api/init", R"({"passphrase":"12345678"})", 409,
       "{\"code\":\"already_initialized\",\"error\":\"already initialized\"}\n"},
      {"recover over a box", "POST", "/api/recover",
       fmt::format(R"({{"mnemonic":"{}","passphrase":"12345678"}})", phrase), 409,
       "{\"code\":\"already_initialized\",\"error\":\"already initialized\"}\n"},
      {"unlock while unlocked, any passphrase", "POST", "/api/unlock",
       R"({"passphrase":"whatever"})", 200, stateBody(true, true)},
      {"status", "GET", "/api/status", "", 200, ""},
      {"lock", "POST", "/api/lock", "", 200, stateBody(true, false)},
      {"state when locked", "GET", "/api/state", "", 200, stateBody(true, false, space)},
      {"wrong passphrase", "POST", "/api/unlock", R"({"passphrase":"87654321"})", 401,
       "{\"code\":\"wrong_passphrase\",\"error\":\"wrong passphrase\"}\n"},
      {"node route when locked", "POST", "/api/cache/clear", "", 409, kLocked},
      {"disk space in any state", "GET", "/api/diskspace", "", 200, ""},
      {"empty browser message", "POST", "/api/debug-log", R"({"message":""})", 400,
       "{\"error\":\"message is required\"}\n"},
      {"browser message", "POST", "/api/debug-log", R"({"message":"hello"})", 204, ""},
      {"right passphrase", "POST", "/api/unlock", R"({"passphrase":"12345678"})", 200,
       stateBody(true, true)},
  };
  for (const Step& s : unlocked) {
    // Adds the step's name to a failure message; without it a failure would show only the line
    // inside the loop.
    SCOPED_TRACE(s.name);
    Answer a = ui.Send(s.method, s.path, s.body);
    EXPECT_EQ(a.status, s.status) << a.body;
    if (!s.want.empty()) {
      EXPECT_EQ(a.body, s.want);
    }
  }
  EXPECT_TRUE(log_.Has("DEBUG BROWSER: hello"));
  // A huge message is logged as one line of bounded length.
  ASSERT_EQ(
      ui.Post("/api/debug-log", R"({"message":")" + std::string(100000, 'x') + R"("})").status,
      204);
  // Of the 100000 characters sent, the first 8192 are kept and the marker follows them.
  EXPECT_TRUE(log_.Has("DEBUG BROWSER: " + std::string(8192, 'x') + "... (truncated)"));
  // A missing member reads as the default 0 and fails the comparison, so this also checks that
  // free_bytes is there.
  EXPECT_GT(ui.Get("/api/diskspace").json.value("free_bytes", int64_t{0}), 0);
  // Compares the answer with the node running in this process. currentNode() is null while the box
  // is locked, so this needs the unlock that ended the table.
  EXPECT_EQ(ui.Get("/api/status").json.value("peer_id", ""),
            ui.server().currentNode()->Host().ID().ToString());
}

TEST_F(ServerTest, StartsLockedOverAnExistingBoxWithTheGivenPort) {
  {
    // The inner block ends this server before others open the same directory, so that what follows
    // sees only what was saved on disk.
    TestUI ui(dir_);
    ASSERT_EQ(ui.Post("/api/init", R"({"passphrase":"12345678","port":4555})").status, 200);
  }
  EXPECT_EQ(config::Load(dir_)->ListenPort, 4555);
  // Given port 4777 over a file that says 4555. The null node below shows that a server over an
  // existing box starts locked and waits for the passphrase.
  auto s = Server::New(dir_, 4777, {}, util::Duration(0), "", {});
  EXPECT_EQ(s->currentNode(), nullptr);
  TestUI ui(dir_);
  EXPECT_EQ(ui.Get("/api/state").body, stateBody(true, false, (dir_ / "cache").string()));
  EXPECT_EQ(config::Load(dir_)->ListenPort, 4555);  // the file keeps its own
}

// A configuration that does not load counts as no box; setting one up
// keeps the old file aside instead of overwriting its keys.
TEST_F(ServerTest, SetupOverAnUnreadableConfigurationKeepsIt) {
  // An ofstream does not create missing directories, so the box directory has to be there before
  // the file is written.
  fs::create_directories(dir_);
  // The opened list never ends, so the text is not valid YAML. The temporary stream closes at the
  // end of the statement, which puts the text on disk before the server starts.
  std::ofstream(dir_ / "config.yaml") << "name: [unclosed";
  TestUI ui(dir_, "", {}, log_.Log());
  // The default is true, so an answer without the member fails instead of passing by accident.
  EXPECT_EQ(ui.Get("/api/state").json.value("initialized", true), false);
  ASSERT_EQ(ui.Post("/api/init", R"({"passphrase":"12345678"})").status, 200);
  EXPECT_TRUE(config::Load(dir_).ok());
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(dir_)) {
    // The rest of the name is left open, so files are matched by this prefix. Exactly one must
    // exist, and it must still hold the old text unchanged.
    if (e.path().filename().string().starts_with("config.yaml.unreadable-")) kept.push_back(e);
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(selfupdate::testing::ReadWholeFile(kept[0]), "name: [unclosed");
  EXPECT_TRUE(log_.HasPrefix("webui: kept the configuration that did not load as "));
}

TEST_F(ServerTest, RoutingRules) {
  TestUI ui(dir_);
  // No box is set up here, so these rules hold without one. A GET that matches no API route falls
  // back to the page, even for /api/init, which exists for POST only. Other methods without a
  // route get 405 and not the page.
  struct Case {
    const char* name;
    std::string method, path;
    int status;
    // Empty means the header is not checked, as in the 405 rows.
    std::string contentType;
  } cases[] = {
      {"the page", "GET", "/", 200, "text/html; charset=utf-8"},
      {"any other path is the page", "GET", "/some/where?x=1", 200, "text/html; charset=utf-8"},
      {"a POST-only path read with GET", "GET", "/api/init", 200, "text/html; charset=utf-8"},
      {"HEAD of a GET route", "HEAD", "/api/state", 200, "application/json"},
      {"HEAD of the page", "HEAD", "/x", 200, "text/html; charset=utf-8"},
      {"other method on a GET route", "PUT", "/api/state", 405, ""},
      {"other method on an unlisted path", "POST", "/nowhere", 405, ""},
      {"DELETE of the page", "DELETE", "/", 405, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = ui.Send(c.method, c.path);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (!c.contentType.empty()) {
      EXPECT_EQ(a.Header("Content-Type"), c.contentType);
    }
    if (c.method == "HEAD") {
      // A HEAD answer carries the status and headers of the matching GET, but no body.
      EXPECT_TRUE(a.body.empty());
    }
    if (c.status == 405) {
      // HTTP requires a 405 answer to list the methods that are allowed.
      EXPECT_FALSE(a.Header("Allow").empty());
    }
  }
  Answer page = ui.Get("/");
  // Browsers must not store the page, so a reload fetches it from the running server again.
  EXPECT_EQ(page.Header("Cache-Control"), "no-store");
  EXPECT_THAT(page.body, HasSubstr("<html"));
}

// Another site that frames the UI gets the user's clicks past the Origin
// check: no answer, whatever its kind, may be framed.
TEST_F(ServerTest, NoAnswerMayBeFramedByAnotherSite) {
  TestUI ui(dir_);
  struct Case {
    const char* name;
    std::string method, path, body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // A shared check, so that one batch can run before the box exists and another after it. Both
  // headers are tested on every answer, whatever its status.
  auto check = [&](const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Answer a = ui.Send(c.method, c.path, c.body, c.headers);
      EXPECT_EQ(a.status, c.status) << a.body;
      EXPECT_EQ(a.Header("X-Frame-Options"), "DENY");
      EXPECT_EQ(a.Header("Content-Security-Policy"), "frame-ancestors 'none'");
    }
  };
  // Must run before the setup below: the 409 for unlock is the answer of a directory without a
  // box.
  check({
      {"the page", "GET", "/", "", {}, 200},
      {"API JSON", "GET", "/api/state", "", {}, 200},
      {"API error", "POST", "/api/unlock", R"({"passphrase":"x"})", {}, 409},
      {"method without a route", "PUT", "/api/state", "", {}, 405},
      {"refused by the guard", "GET", "/", "", {{"Host", "attacker.example"}}, 403},
  });
  // File routes answer 409 until a box is unlocked, so a real "not found" can only be had after
  // this.
  ASSERT_EQ(ui.Post("/api/init", R"({"passphrase":"12345678"})").status, 200);
  check({{"not found", "GET", "/api/files/view?path=nope", "", {}, 404}});
}

TEST_F(ServerTest, ForeignHostAndCrossSitePostsAreRefusedTheSameOriginPageFlowWorks) {
  TestUI ui(dir_);
  // The port is part of an origin, and it is known only once the server listens, so the string is
  // built at run time.
  const std::string origin = "http://127.0.0.1:" + std::to_string(ui.live().port());
  // The Host header is tested for plain reads too, not just for requests that change something.
  Answer rebound = ui.Send("GET", "/api/state", "", {{"Host", "attacker.example"}});
  EXPECT_EQ(rebound.status, 403);
  // The body is a valid setup request, so only the foreign Origin can explain the 403.
  Answer csrf = ui.Send("POST", "/api/init", R"({"passphrase":"12345678"})",
                        {{"Origin", "http://attacker.example"}});
  EXPECT_EQ(csrf.status, 403);
  // The status alone would not show that the setup was skipped; the absent configuration does.
  EXPECT_FALSE(config::Exists(dir_));
  // The page's own requests: same origin, fetch metadata saying so.
  const std::vector<std::pair<std::string, std::string>> page = {{"Origin", origin},
                                                                 {"Sec-Fetch-Site", "same-origin"}};
  // The same setup request that was refused above passes with these headers, which shows that the
  // guard lets the page itself work.
  EXPECT_EQ(ui.Send("GET", "/", "", page).status, 200);
  EXPECT_EQ(ui.Send("POST", "/api/init", R"({"passphrase":"12345678"})", page).status, 200);
  EXPECT_EQ(ui.Send("POST", "/api/lock", "", page).status, 200);
}

TEST_F(ServerTest, ProviderAndCacheSettings) {
  TestUI ui(dir_);
  ASSERT_EQ(ui.Post("/api/init", R"({"passphrase":"12345678"})").status, 200);
  auto free = platform::FreeDiskSpace(dir_);
  ASSERT_TRUE(free.ok());
  // 2^62 is 4611686018427387904: far above any real disk, yet it still fits in an int64, so the
  // request is read correctly and gets as far as the disk test.
  const int64_t tooMuch = int64_t{1} << 62;
  struct Case {
    const char* name;
    std::string path, body;
    int status;
    std::string want;  // the whole body for failures
    // Name of the status member to compare; empty skips the check.
    std::string member;
    int64_t value;  // of `member` in the answered status
  } cases[] = {
      {"negative capacity", "/api/provider/config", R"({"enabled":true,"capacity_bytes":-1})", 400,
       "{\"code\":\"capacity_invalid\",\"error\":\"capacity bytes must be \\u003e= 0\"}\n", "", 0},
      {"more than the disk", "/api/provider/config",
       fmt::format(R"({{"enabled":true,"capacity_bytes":{}}})", tooMuch), 400, "", "", 0},
      {"enabled with 0: a capacity of 0", "/api/provider/config",
       R"({"enabled":true,"capacity_bytes":0})", 200, "", "provider_capacity_bytes", 0},
      {"enabled", "/api/provider/config", R"({"enabled":true,"capacity_bytes":1048576})", 200, "",
       "provider_capacity_bytes", 1048576},
      {"disabled skips the disk test", "/api/provider/config",
       fmt::format(R"({{"enabled":false,"capacity_bytes":{}}})", tooMuch), 200, "",
       "provider_capacity_bytes", 0},
      {"negative retention", "/api/cache/retention", R"({"days":-1})", 400,
       "{\"error\":\"retention days must be \\u003e= 0\"}\n", "", 0},
      {"retention", "/api/cache/retention", R"({"days":3})", 200, "", "cache_retention_days", 3},
      {"clear the cache", "/api/cache/clear", "", 200, "{\"evicted_chunks\":0,\"freed_bytes\":0}\n",
       "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = ui.Post(c.path, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (!c.want.empty()) {
      EXPECT_EQ(a.body, c.want);
    }
    if (!c.member.empty()) {
      // The default of -1 keeps a missing member apart from a real 0, which two of the rows
      // expect.
      EXPECT_EQ(a.json.value(c.member, int64_t{-1}), c.value) << a.body;
    }
  }
  // The refusal names the requested and the free bytes (free changes as
  // other work writes, so it is only matched as a number).
  Answer disk = ui.Post("/api/provider/config",
                        fmt::format(R"({{"enabled":true,"capacity_bytes":{}}})", tooMuch));
  EXPECT_EQ(disk.status, 400);
  EXPECT_EQ(disk.json.value("code", ""), "capacity_exceeds_disk");
  // MatchesRegex has to match the whole text, so anything before or after the expected sentence
  // fails as well.
  EXPECT_THAT(disk.json.value("error", ""),
              MatchesRegex(fmt::format("requested capacity \\({} bytes\\) exceeds available "
                                       "disk space \\([0-9]+ bytes\\)",
                                       tooMuch)));

  // Settings outlive a lock: the next unlock starts the box with them.
  ASSERT_EQ(ui.Post("/api/provider/config", R"({"enabled":true,"capacity_bytes":4096})").status,
            200);
  // The capacity was 0 after the table, so the 4096 just set can be told apart from it once the
  // box is open again.
  ASSERT_EQ(ui.Post("/api/lock").status, 200);
  ASSERT_EQ(ui.Post("/api/unlock", R"({"passphrase":"12345678"})").status, 200);
  Answer st = ui.Get("/api/status");
  EXPECT_EQ(st.json.value("provider_enabled", false), true);
  EXPECT_EQ(st.json.value("provider_capacity_bytes", int64_t{0}), 4096);
  // Set by the "retention" row of the table and not touched since, so it has also come through the
  // lock.
  EXPECT_EQ(st.json.value("cache_retention_days", int64_t{0}), 3);
}

TEST_F(ServerTest, FileRoutesCheckTheirInputBeforeTheBox) {
  TestUI ui(dir_);
  // The box must be open, or the node routes would answer 409 before looking at their input.
  ASSERT_EQ(ui.Post("/api/init", R"({"passphrase":"12345678"})").status, 200);
  const std::string pathRequired = "{\"code\":\"path_required\",\"error\":\"path is required\"}\n";
  // The multipart bodies below are written by hand around this boundary: "--B" opens a part and
  // "--B--" ends the body, with CRLF line ends.
  const std::string form = "multipart/form-data; boundary=B";
  // A path of blanks counts as no path. A part called "file" without a file name is no upload, so
  // it gets the same answer as a missing part. Deleting a folder that holds nothing is a success
  // with a count of 0, while viewing or downloading a missing file is a 404.
  struct Case {
    const char* name;
    std::string method, path, body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string want;
  } cases[] = {
      {"upload without multipart",
       "POST",
       "/api/space/upload",
       "x",
       {},
       400,
       "{\"error\":\"request Content-Type isn't multipart/form-data\"}\n"},
      {"upload with a path only",
       "POST",
       "/api/space/upload",
       "--B\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\na.txt\r\n--B--\r\n",
       {{"Content-Type", form}},
       400,
       "{\"code\":\"no_file_uploaded\",\"error\":\"no file uploaded\"}\n"},
      {"upload with a file part without a file name",
       "POST",
       "/api/space/upload",
       "--B\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\ndata\r\n--B--\r\n",
       {{"Content-Type", form}},
       400,
       "{\"code\":\"no_file_uploaded\",\"error\":\"no file uploaded\"}\n"},
      {"upload of a file named ..",
       "POST",
       "/api/space/upload",
       "--B\r\nContent-Disposition: form-data; name=\"file\"; "
       "filename=\"..\"\r\n\r\nx\r\n--B--\r\n",
       {{"Content-Type", form}},
       400,
       "{\"error\":\"invalid file name \\\"..\\\"\"}\n"},
      {"delete of a blank path",
       "POST",
       "/api/files/delete",
       R"({"path":"  "})",
       {},
       400,
       pathRequired},
      {"sync-to-local without a path",
       "POST",
       "/api/files/sync-to-local",
       "{}",
       {},
       400,
       pathRequired},
      {"download without a path", "GET", "/api/files/download", "", {}, 400, pathRequired},
      {"view without a path", "GET", "/api/files/view?path=", "", {}, 400, pathRequired},
      {"download of a missing file", "GET", "/api/files/download?path=nope", "", {}, 404, ""},
      {"view of a missing file", "GET", "/api/files/view?path=nope", "", {}, 404, ""},
      {"folder delete of an empty folder",
       "POST",
       "/api/files/delete",
       R"({"path":"none/","is_folder":true})",
       {},
       200,
       "{\"deleted\":0}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = ui.Send(c.method, c.path, c.body, c.headers);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (!c.want.empty()) {
      EXPECT_EQ(a.body, c.want);
    }
    // The text of a 404 is not pinned down; it only has to come in the usual JSON shape with an
    // `error` member.
    if (c.status == 404) {
      EXPECT_TRUE(a.json.contains("error")) << a.body;
    }
  }
}

// Without providers the admission check refuses an upload: the storage
// client's capacity error with its numbers.
TEST_F(ServerTest, UploadWithoutProvidersAnswersTheCapacityError) {
  // No center is configured and no provider exists, so both kinds of storage count 0 available.
  TestUI ui(dir_);
  ASSERT_EQ(ui.Post("/api/init", R"({"passphrase":"12345678"})").status, 200);
  Answer a =
      ui.Send("POST", "/api/space/upload",
              "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n\r\n"
              "hello\r\n--B--\r\n",
              {{"Content-Type", "multipart/form-data; boundary=B"}});
  // The same status as for a locked box; a caller tells the two apart by `code`.
  EXPECT_EQ(a.status, 409);
  // The numbers appear twice, in the text and as members: 0 of 1 official and 0 of 2 p2p. A page
  // can then use them without taking the sentence apart.
  EXPECT_EQ(a.body,
            "{\"code\":\"insufficient_capacity\",\"error\":\"insufficient network capacity: "
            "official 0/1, p2p 0/2 available\",\"official_available\":0,\"official_target\":1,"
            "\"p2p_available\":0,\"p2p_target\":2}\n");
}

// Goes through three situations: no center configured (400), a running center, and one that has
// stopped (502). The block scope closes the first server before the second part starts.
TEST_F(ServerTest, CenterRoutesWithoutACenterAndWithAStoppedOne) {
  {
    TestUI ui(dir_);
    ASSERT_EQ(ui.Post("/api/init", R"({"passphrase":"12345678"})").status, 200);
    const std::string notConfigured =
        "{\"code\":\"center_not_configured\",\"error\":\"no economy center configured for this "
        "instance\"}\n";
    for (const char* path : {"/api/economy/status", "/api/tokens/requests", "/api/releases",
                             "/api/release-check", "/api/support/tickets"}) {
      SCOPED_TRACE(path);
      Answer a = ui.Get(path);
      EXPECT_EQ(a.status, 400);
      EXPECT_EQ(a.body, notConfigured);
    }
    // Sent on its own because it is a POST route; the loop above uses GET.
    EXPECT_EQ(ui.Post("/api/apply-update").body, notConfigured);
  }

  // The first part has already set up a box in dir_, where another init would answer 409, so the
  // second part needs a directory of its own.
  TempDir other("webui-center-");
  center::testing::TestCenter center(other.path() / "center", center::testing::GenerousSettings());
  // A constructor cannot return an error, so the start of the center is checked here, before its
  // URL is used.
  ASSERT_TRUE(center.Ok()) << center.Failure();
  TestUI ui(other.path() / "box", center.URL());
  ASSERT_EQ(ui.Post("/api/init", R"({"passphrase":"12345678"})").status, 200);
  // Most rows are refused for their input. The close of an unknown ticket shows that a refusal by
  // the center keeps its own 404 and does not turn into a 502. Without a release the check still
  // answers 200, with empty fields and no update.
  struct Case {
    const char* name;
    std::string method, path, body;
    int status;
    std::string want;
  } checks[] = {
      {"token kind is case-sensitive", "POST", "/api/tokens/request",
       R"({"kind":"BUY","amount":5})", 400,
       "{\"error\":\"kind must be \\\"buy\\\" or \\\"sell\\\"\"}\n"},
      {"amount must be positive", "POST", "/api/tokens/request", R"({"kind":"buy","amount":0})",
       400, "{\"error\":\"amount must be positive\"}\n"},
      {"ticket without a body", "POST", "/api/support/tickets", R"({"subject":"s"})", 400,
       "{\"error\":\"subject and body are required\"}\n"},
      {"message without a body", "POST", "/api/support/tickets/x/messages", "{}", 400,
       "{\"error\":\"body is required\"}\n"},
      {"the center's own refusal", "POST", "/api/support/tickets/nope/close", "", 404, ""},
      {"no download URL", "POST", "/api/apply-update", "", 400,
       "{\"error\":\"no download URL configured on the center\"}\n"},
      {"no release yet", "GET", "/api/release-check", "", 200,
       "{\"current_version\":\"2026-08-18.33\",\"latest_version\":\"\",\"changelog\":\"\","
       "\"min_supported_version\":\"\",\"update_available\":false,\"update_required\":false,"
       "\"download_url\":\"\",\"missed_releases\":null}\n"},
  };
  for (const Case& c : checks) {
    SCOPED_TRACE(c.name);
    Answer a = ui.Send(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (!c.want.empty()) {
      EXPECT_EQ(a.body, c.want);
    }
  }
  // The same request as in the table, sent again to read the code that came with the 404.
  EXPECT_EQ(ui.Post("/api/support/tickets/nope/close").json.value("code", ""), "ticket_not_found");
  Answer eco = ui.Get("/api/economy/status");
  ASSERT_EQ(eco.status, 200) << eco.body;
  EXPECT_GT(eco.json.value("spendable", int64_t{0}), 0);
  // Markup in a ticket comes back escaped in the raw body, as it does in error messages.
  Answer ticket = ui.Post("/api/support/tickets", R"({"subject":"s","body":"<b>hi</b>"})");
  ASSERT_EQ(ticket.status, 200) << ticket.body;
  EXPECT_THAT(ticket.body, HasSubstr(R"("body":"\u003cb\u003ehi\u003c/b\u003e")"));
  Answer tickets = ui.Get("/api/support/tickets");
  ASSERT_EQ(tickets.status, 200);
  // Only the ticket just made is listed, so the one refused in the table for its missing body was
  // not stored.
  EXPECT_EQ(tickets.json["tickets"].size(), 1u);

  // The URL stays configured, so from here the routes must report an unreachable center and not a
  // missing one.
  center.Stop();
  for (const char* path : {"/api/economy/status", "/api/tokens/requests", "/api/releases"}) {
    SCOPED_TRACE(path);
    Answer a = ui.Get(path);
    EXPECT_EQ(a.status, 502) << a.body;
    EXPECT_EQ(a.json.value("code", ""), "center_unreachable");
    // Only the start of the text is fixed; what follows depends on how the connection failed.
    EXPECT_THAT(a.json.value("error", ""), HasSubstr("center unreachable: "));
  }
  // The box's state is not touched by the center's failures.
  EXPECT_EQ(ui.Get("/api/state").json.value("unlocked", false), true);
}

// The update route installs what the center names and ends the program
// once the new one runs; a refused archive changes nothing. (Apply's own
// refusals are tested with Apply; here the route's answers and its quit.)
TEST_F(ServerTest, ApplyUpdateInstallsTheCentersReleaseAndQuits) {
  using selfupdate::testing::MakeZip;
  using selfupdate::testing::Program;
  using selfupdate::testing::ReadWholeFile;
  selfupdate::testing::ReleaseServer releases;
  center::Config centerCfg;
  // The address is fixed before anything is stored under it; the archive and its signature are put
  // there step by step below.
  centerCfg.download_url = releases.url("/r/lodestash.zip");
  center::testing::TestCenter center(tmp_.path() / "center", center::testing::GenerousSettings(),
                                     centerCfg);
  ASSERT_TRUE(center.Ok()) << center.Failure();

  // A fixed seed of 32 equal bytes gives the same key pair on each run. Its public half goes into
  // releaseKeys, and the forged signature below comes from another seed.
  const Bytes releaseKey = crypto::SigningKeyFromSeed(Bytes(32, 5));
  const fs::path exe = tmp_.path() / "bin" / "lodestash";
  fs::create_directories(exe.parent_path());
  std::ofstream(exe, std::ios::binary) << "running program";
  // `mu` guards `launched`, because the launch callback may run on a server thread. Both are
  // declared before the server that uses them, so they outlive it.
  std::mutex mu;
  std::vector<platform::ProcessSpec> launched;
  Options opts;
  // Points the update at the file in the temporary directory; the test program itself must not be
  // replaced.
  opts.update.executable = exe;
  opts.update.releaseKeys = std::vector<Bytes>{crypto::PublicKeyOf(releaseKey)};
  // Records the process that would be started and reports success, so the update goes on as if the
  // new program were running.
  opts.update.launch = [&](const platform::ProcessSpec& process) {
    std::lock_guard lock(mu);
    launched.push_back(process);
    return util::Ok();
  };
  TestUI ui(dir_, center.URL(), opts, log_.Log());
  std::atomic<int> quits{0};
  // Counts the requests to quit, so the test can see them and still carry on.
  ui.server().SetQuitFunc([&] { ++quits; });
  ASSERT_EQ(ui.Post("/api/init", R"({"passphrase":"12345678"})").status, 200);

  const std::string fresh = Program("new program", 1 << 20);
  // The entry is spelled in capitals, unlike the installed file; the success further down shows
  // that it is still found.
  const std::string zip = MakeZip({{"LODESTASH", fresh}});
  // Only the archive is stored, so the request for its signature ends in the 404 that the error
  // names.
  releases.Put("/r/lodestash.zip", zip);
  Answer unsigned_ = ui.Post("/api/apply-update");
  EXPECT_EQ(unsigned_.status, 500);
  EXPECT_EQ(unsigned_.body, "{\"error\":\"download update signature: HTTP 404\"}\n");
  // A well-formed signature over the right bytes, but made with the key from seed 6, which is not
  // in releaseKeys.
  releases.Put("/r/lodestash.zip.sig",
               selfupdate::testing::HexSignature(zip, crypto::SigningKeyFromSeed(Bytes(32, 6))));
  Answer forged = ui.Post("/api/apply-update");
  EXPECT_EQ(forged.status, 500);
  EXPECT_EQ(forged.body, "{\"error\":\"update signature verification failed\"}\n");
  // After both refusals the program file is unchanged, nothing was launched and no quit was asked
  // for.
  EXPECT_EQ(ReadWholeFile(exe), "running program");
  EXPECT_TRUE(launched.empty());
  EXPECT_EQ(quits.load(), 0);

  // The same archive bytes again, this time with the key the server accepts, so the signature
  // alone decides between refusal and install.
  releases.Publish("/r/lodestash.zip", zip, releaseKey);
  Answer applied = ui.Post("/api/apply-update");
  EXPECT_EQ(applied.body, "{\"ok\":true}\n");
  // A plain comparison, since EXPECT_EQ would print both large binaries on a failure.
  EXPECT_TRUE(ReadWholeFile(exe) == fresh);
  // The replaced program is kept beside the new one under the added suffix ".old".
  EXPECT_EQ(ReadWholeFile(exe.string() + ".old"), "running program");
  // The quit can come after the answer has been sent, so it is waited for and not read at once.
  ASSERT_TRUE(util::testing::Eventually([&] { return quits.load() == 1; }));
  EXPECT_TRUE(log_.Has("update applied, relaunching"));
  std::lock_guard lock(mu);
  ASSERT_EQ(launched.size(), 1u);
  // The last environment entry marks the new process as one started by an update.
  EXPECT_EQ(launched[0].env.back(), "LODESTASH_SELFUPDATE=1");
}

}  // namespace
}  // namespace lodestash::webui
