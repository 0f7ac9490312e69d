/*
 * Exercises LocalTrust at two levels. The table calls Allows directly on built requests, one row
 * per rule, with no socket involved. The second test puts Guard in front of a trivial handler on a
 * live server and checks what a client receives: the inner answer when the request passes, the 403
 * with its JSON body when it does not. The interface list is passed in for the table, so its
 * results do not depend on the machine that runs it.
 */
#include "webui/local_trust.h"

#include <gtest/gtest.h>

#include "http/testing/live_server.h"
#include "http/testing/response_recorder.h"

namespace lodestash::webui {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(LocalTrust, HostAndOriginTable) {
  const std::vector<std::string> interfaces = {"127.0.0.1", "192.168.1.20", "::1", "fe80::1"};
  struct Case {
    const char* name;
    std::string bind;
    std::string method;
    Headers headers;
    bool allowed;
  };
  // Two rows traced: "[0:0::1]:8080" splits into host "[0:0::1]" and port 8080, the host becomes
  // "::1" in canonical form, and that is in hosts_. "::1:8080" splits at its last colon, which
  // leaves the host "::1"; a colon in a host without brackets makes the text malformed, so it is
  // refused.
  const std::vector<Case> cases = {
      {"loopback v4", "127.0.0.1", "GET", {{"Host", "127.0.0.1:8080"}}, true},
      {"localhost in any case", "127.0.0.1", "GET", {{"Host", "LocalHost:8080"}}, true},
      {"loopback v6", "127.0.0.1", "GET", {{"Host", "[::1]:8080"}}, true},
      {"v6 written longhand", "127.0.0.1", "GET", {{"Host", "[0:0::1]:8080"}}, true},
      {"rebound name", "127.0.0.1", "GET", {{"Host", "evil.example:8080"}}, false},
      {"localhost subdomain", "127.0.0.1", "GET", {{"Host", "localhost.evil.example:8080"}}, false},
      {"other port", "127.0.0.1", "GET", {{"Host", "127.0.0.1:8081"}}, false},
      {"no port (80)", "127.0.0.1", "GET", {{"Host", "127.0.0.1"}}, false},
      {"no Host", "127.0.0.1", "GET", {}, false},
      {"malformed port", "127.0.0.1", "GET", {{"Host", "127.0.0.1:80x"}}, false},
      {"v6 without brackets", "127.0.0.1", "GET", {{"Host", "::1:8080"}}, false},
      {"LAN address, loopback bind", "127.0.0.1", "GET", {{"Host", "192.168.1.20:8080"}}, false},
      {"bind address", "192.168.1.20", "GET", {{"Host", "192.168.1.20:8080"}}, true},
      {"other interface, specific bind", "192.168.1.20", "GET", {{"Host", "10.0.0.5:8080"}}, false},
      {"interface, wildcard bind", "0.0.0.0", "GET", {{"Host", "192.168.1.20:8080"}}, true},
      {"v6 interface, wildcard bind", "::", "GET", {{"Host", "[fe80::1]:8080"}}, true},
      {"foreign IP, wildcard bind", "0.0.0.0", "GET", {{"Host", "10.0.0.5:8080"}}, false},
      {"name, wildcard bind", "", "GET", {{"Host", "box.lan:8080"}}, false},
      {"same-origin post",
       "127.0.0.1",
       "POST",
       {{"Host", "127.0.0.1:8080"},
        {"Origin", "http://127.0.0.1:8080"},
        {"Sec-Fetch-Site", "same-origin"}},
       true},
      {"post from a command-line client", "127.0.0.1", "POST", {{"Host", "localhost:8080"}}, true},
      {"cross-site origin",
       "127.0.0.1",
       "POST",
       {{"Host", "127.0.0.1:8080"}, {"Origin", "http://evil.example"}},
       false},
      {"origin of another local port",
       "127.0.0.1",
       "DELETE",
       {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:9999"}},
       false},
      {"localhost page posting to 127.0.0.1",
       "127.0.0.1",
       "PUT",
       {{"Host", "127.0.0.1:8080"}, {"Origin", "http://localhost:8080"}},
       false},
      {"opaque origin",
       "127.0.0.1",
       "POST",
       {{"Host", "127.0.0.1:8080"}, {"Origin", "null"}},
       false},
      {"empty origin", "127.0.0.1", "POST", {{"Host", "127.0.0.1:8080"}, {"Origin", ""}}, false},
      {"https origin",
       "127.0.0.1",
       "POST",
       {{"Host", "127.0.0.1:8080"}, {"Origin", "https://127.0.0.1:8080"}},
       false},
      {"cross-site fetch metadata",
       "127.0.0.1",
       "POST",
       {{"Host", "127.0.0.1:8080"}, {"Sec-Fetch-Site", "cross-site"}},
       false},
      {"same-site fetch metadata",
       "127.0.0.1",
       "POST",
       {{"Host", "127.0.0.1:8080"}, {"Sec-Fetch-Site", "same-site"}},
       false},
      {"cross-site GET is only read",
       "127.0.0.1",
       "GET",
       {{"Host", "127.0.0.1:8080"},
        {"Origin", "http://evil.example"},
        {"Sec-Fetch-Site", "cross-site"}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The port is fixed at 8080, so a Host without a port, which counts as port 80, is refused
    // even for a loopback address.
    LocalTrust trust(c.bind, 8080, interfaces);
    // The path is arbitrary: Allows looks at the method and the headers and at nothing else.
    auto req = http::testing::NewTestRequest(c.method, "/api/x", nullptr, c.headers);
    EXPECT_EQ(trust.Allows(req), c.allowed);
  }
}

TEST(LocalTrust, GuardAnswersForbiddenOverARealServer) {
  // The port is known only once the server listens, so the guard reads it
  // late through a holder.
  std::unique_ptr<LocalTrust> trust;
  http::Handler inner = [](const util::Context&, http::ResponseWriter& w, http::Request&) {
    (void)w.Write("served");
  };
  // The lambda captures the holder by reference, because the LocalTrust does not exist yet. The
  // holder is declared before the server, so it is destroyed after it. Guard is called anew for
  // each request, and its handler lives no longer than that call, well within the life of the
  // LocalTrust it points to.
  http::testing::LiveServer s([&](const util::Context& ctx, http::ResponseWriter& w,
                                  http::Request& r) { trust->Guard(inner)(ctx, w, r); });
  // This must come before the first request, since the lambda above dereferences the holder
  // without checking it for null.
  trust = std::make_unique<LocalTrust>("127.0.0.1", s.port());

  auto ok = s.Get("/x");  // the client sends Host 127.0.0.1:<port>
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "served");

  auto refused = s.Send("POST", "/x", "{}", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"error":"forbidden"})");
  EXPECT_EQ(refused.Header("Content-Type"), "application/json");

  // The request is written by hand so that it can carry a foreign Host. As a GET it skips the
  // Origin rule, which leaves the Host check as the reason for the refusal.
  std::string raw = http::testing::RawExchange(
      s.port(), "GET /x HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n");
  // With a start position of 0, rfind can match only at index 0, so this is a prefix test; a
  // different status line gives npos, and the raw answer is printed.
  EXPECT_EQ(raw.rfind("HTTP/1.1 403", 0), 0u) << raw;
}

}  // namespace
}  // namespace lodestash::webui
