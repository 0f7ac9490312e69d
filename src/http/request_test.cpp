/*
 * Checks query parsing, escaping, path splitting and route selection without opening a connection.
 * The helpers are called directly, partly as round trips, and the router is driven with hand-built
 * requests whose answers land in a recorder.
 */
#include "http/request.h"

#include <gtest/gtest.h>

#include "http/router.h"
#include "http/testing/response_recorder.h"

namespace lodestash::http {
namespace {

// Has and Get are both checked because Get alone cannot tell a skipped pair from an empty value:
// "flag" is present and empty, while "a" in "a=1;b=2" is absent.
TEST(Query, ParsesLikeGoParseQuery) {
  struct Case {
    std::string raw, key, want;
    bool has;
  };
  std::vector<Case> cases = {
      {"pubkeys=a%2Cb", "pubkeys", "a,b", true},
      {"x=1&x=2", "x", "1", true},         // first value wins
      {"q=a+b%20c", "q", "a b c", true},   // '+' and %20 are spaces
      {"bad=%zz&ok=1", "bad", "", false},  // malformed escape: pair skipped
      {"bad=%zz&ok=1", "ok", "1", true},
      {"a=1;b=2&c=3", "a", "", false},  // semicolons are not separators
      {"flag", "flag", "", true},
      {"", "x", "", false},
  };
  for (const auto& c : cases) {
    auto q = ParseQuery(c.raw);
    EXPECT_EQ(q.Has(c.key), c.has) << c.raw;
    EXPECT_EQ(q.Get(c.key), c.want) << c.raw;
  }
}

TEST(Query, EncodeSortsKeysAndEscapes) {
  QueryValues q;
  // The keys are added out of order so that the expected string proves the sorting.
  q.Add("timestamp", "17");
  q.Add("pubkeys", "a,b c");
  q.Add("current_version", "1.2&3");
  EXPECT_EQ(q.Encode(), "current_version=1.2%263&pubkeys=a%2Cb+c&timestamp=17");
  EXPECT_EQ(ParseQuery(q.Encode()).Get("pubkeys"), "a,b c");
}

TEST(Escape, PathSegment) {
  EXPECT_EQ(PathEscape("S1"), "S1");
  EXPECT_EQ(PathEscape("a/b c?d"), "a%2Fb%20c%3Fd");
  std::string out;
  // The text contains a literal '%', which must travel as "%25" to come back unchanged.
  ASSERT_TRUE(Unescape(PathEscape("a/b c?d%"), false, out));
  EXPECT_EQ(out, "a/b c?d%");
  EXPECT_FALSE(Unescape("%4", false, out));
}

TEST(SplitPath, DecodesEachSegment) {
  std::vector<std::string> segs;
  // The path is cut at '/' before decoding, so "S%2F1" stays one segment and becomes "S/1".
  ASSERT_TRUE(SplitPath("/api/v1/tickets/S%2F1/close", segs));
  EXPECT_EQ(segs, (std::vector<std::string>{"api", "v1", "tickets", "S/1", "close"}));
  EXPECT_FALSE(SplitPath("/a/%g0", segs));
}

}  // namespace
}  // namespace lodestash::http

namespace lodestash::http {
namespace {

TEST(Router, RestOfPathAndHeadWithGet) {
  Router r(RouterOptions{.headUsesGet = true});
  // Builds handlers that name themselves and echo the "rest" parameter, so the body shows which
  // route ran and what it captured. "/api/init" has no such parameter, hence "init:".
  auto say = [](std::string what) {
    return [what](const util::Context&, ResponseWriter& w, Request& req) {
      (void)w.Write(what + ":" + req.PathValue("rest"));
    };
  };
  r.Handle("POST", "/api/init", say("init"));
  r.Handle("GET", "/files/{rest...}", say("files"));
  // Registered last because the first match wins; placed earlier, it would also take every GET
  // under "/files/".
  r.Handle("GET", "/{rest...}", say("page"));
  struct Case {
    std::string method, target;
    int status;
    std::string body, allow;
  };
  // "/files/a/b%2Fc/" ends in an empty segment, which gives the trailing slash in "a/b/c/". POST
  // to "/api/other" matches only the catch-all GET route, so it gets 405 with that route's methods
  // and not 404.
  std::vector<Case> cases = {
      {"GET", "/", 200, "page:", ""},
      {"GET", "/api/init", 200, "page:api/init", ""},  // a POST-only path still gets the page
      {"HEAD", "/x", 200, "page:x", ""},
      {"GET", "/files/a/b%2Fc/", 200, "files:a/b/c/", ""},
      {"GET", "/files", 200, "page:files", ""},
      {"POST", "/api/init", 200, "init:", ""},
      {"POST", "/api/other", 405, "Method Not Allowed\n", "GET, HEAD"},
  };
  for (const auto& c : cases) {
    testing::ResponseRecorder w;
    Request req = testing::NewTestRequest(c.method, c.target);
    r.Serve(util::Context::Background(), w, req);
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(w.body, c.body) << c.method << " " << c.target;
    EXPECT_EQ(w.GetHeader("Allow"), c.allow) << c.method << " " << c.target;
  }
}

}  // namespace
}  // namespace lodestash::http
