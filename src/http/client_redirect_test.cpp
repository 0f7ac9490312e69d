// The client following redirects against real loopback servers: which
// answers it follows and how far, where relative Locations lead, what a sink
// and the size cap see, and what never follows a redirect (a downgrade from
// https, credentials meant for another server).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "http/client.h"
#include "http/router.h"
#include "http/testing/live_server.h"
#include "http/testing/tls_certs.h"
#include "util/testing/temp_dir.h"

namespace lodestash::http {
namespace {

using ::testing::HasSubstr;
using testing::LiveServer;
using util::testing::kWaitLimit;

void redirect(ResponseWriter& w, int status, std::string location) {
  if (!location.empty()) w.SetHeader("Location", std::move(location));
  w.WriteHeader(status);
}

// GET and POST /hop/{n} redirect to /hop/{n-1}; /hop/0 answers with the
// target it was reached at. /headers answers with the credentials it got.
void addHops(Router& r) {
  // Counts down through its own path: /hop/2 answers 302 to /hop/1, that one 302 to /hop/0, which
  // writes its target. So /hop/n costs exactly n redirects, and the body proves which address was
  // reached last.
  Handler hop = [](const util::Context&, ResponseWriter& w, Request& req) {
    int n = std::stoi(req.PathValue("n"));
    if (n == 0) return (void)w.Write(req.target);
    redirect(w, 302, fmt::format("/hop/{}", n - 1));
  };
  r.Handle("GET", "/hop/{n}", hop);
  // Without the POST route a client that wrongly followed a POST would meet an error status; with
  // it, such a client would end at 200, which the test tells apart from the expected 302.
  r.Handle("POST", "/hop/{n}", hop);
  r.Handle("GET", "/headers", [](const util::Context&, ResponseWriter& w, Request& req) {
    (void)w.Write(fmt::format("auth={} cookie={} other={}", req.Header("Authorization"),
                              req.Header("Cookie"), req.Header("X-Other")));
  });
}

// The server is declared last, so it is destroyed first, while the router and the counter that its
// handlers use still exist. HEAD requests depend on headUsesGet, since the routes here are
// registered for GET and POST only.
struct Redirector {
  Router router{RouterOptions{.headUsesGet = true}};
  std::atomic<int> loops{0};
  std::unique_ptr<LiveServer> server;

  Redirector() {
    addHops(router);
    router.Handle("GET", "/status/{code}", [](const util::Context&, ResponseWriter& w, Request& r) {
      redirect(w, std::stoi(r.PathValue("code")), "/hop/0");
    });
    router.Handle("GET", "/dir/sub/from", [](const util::Context&, ResponseWriter& w, Request&) {
      // Resolved against /dir/sub/from, the ".." removes "sub" and leaves /dir/to?q=1. The
      // fragment must not be sent, and /dir/to echoes its target so that the test can see both.
      redirect(w, 302, "../to?q=1#part");
    });
    router.Handle("GET", "/dir/to", [](const util::Context&, ResponseWriter& w, Request& r) {
      (void)w.Write(r.target);
    });
    router.Handle("GET", "/loop", [this](const util::Context&, ResponseWriter& w, Request&) {
      // Incremented while the server answers and read by the test afterwards, hence atomic.
      ++loops;
      redirect(w, 307, "/loop");
    });
    router.Handle("GET", "/no-location",
                  [](const util::Context&, ResponseWriter& w, Request&) { redirect(w, 302, ""); });
    router.Handle("GET", "/bad-location", [](const util::Context&, ResponseWriter& w, Request&) {
      // The bracket of the IPv6 address is never closed, so this cannot be parsed as a URL.
      redirect(w, 302, "http://[::1");
    });
    router.Handle("GET", "/to-big", [](const util::Context&, ResponseWriter& w, Request&) {
      redirect(w, 302, "/big");
    });
    router.Handle("GET", "/big", [](const util::Context&, ResponseWriter& w, Request&) {
      (void)w.Write(std::string(4096, 'z'));
    });
    server = std::make_unique<LiveServer>(router.AsHandler());
  }

  util::Result<ClientResponse> Send(const std::string& method, const std::string& path,
                                    ClientOptions opts = {}) {
    // One deadline covers the whole chain of hops, so a client that never stopped following would
    // fail the test instead of hanging it.
    auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), kWaitLimit);
    return Do(ctx, ClientRequest{method, server->url(path), {}, ""}, opts);
  }
};

TEST(ClientRedirect, FollowsGetAndHeadToTheFinalAnswer) {
  Redirector r;
  // /hop/5 needs exactly kMaxRedirects redirects, the last count that may succeed; /hop/6 in the
  // next test is the first that may not. The HEAD row ends at /hop/0 like the GET rows but expects
  // an empty body, as a HEAD answer carries none.
  struct Case {
    const char* name;
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      {"a chain of the most redirects allowed", "GET", "/hop/5", 200, "/hop/0"},
      {"301", "GET", "/status/301", 200, "/hop/0"},
      {"302", "GET", "/status/302", 200, "/hop/0"},
      {"303", "GET", "/status/303", 200, "/hop/0"},
      {"307", "GET", "/status/307", 200, "/hop/0"},
      {"308", "GET", "/status/308", 200, "/hop/0"},
      {"relative Location with a dot segment, fragment dropped", "GET", "/dir/sub/from", 200,
       "/dir/to?q=1"},
      {"HEAD", "HEAD", "/hop/3", 200, ""},
      {"a request with a body is not sent elsewhere", "POST", "/hop/2", 302, ""},
      {"a redirect without a Location is the answer", "GET", "/no-location", 302, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = r.Send(c.method, c.path);
    ASSERT_TRUE(res.ok()) << res.error().Message();
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
  }
}

TEST(ClientRedirect, RefusesTooManyLoopsAndBadLocations) {
  Redirector r;
  struct Case {
    const char* name;
    std::string path, want;
  } cases[] = {
      {"one redirect too many", "/hop/6", "too many redirects"},
      {"a loop", "/loop", "too many redirects"},
      {"a Location that is no URL", "/bad-location", "invalid Location"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = r.Send("GET", c.path);
    ASSERT_FALSE(res.ok());
    EXPECT_THAT(res.error().Message(), HasSubstr(c.want));
  }
  // The first request plus five followed redirects make six hits. The sixth answer is a redirect
  // too, but it must be refused without another request. Only the loop case touches this counter.
  EXPECT_EQ(r.loops.load(), 1 + kMaxRedirects);
}

// Records what a streaming download hands over.
struct RecordingSink : BodySink {
  // Holds one status per Begin call, so a redirect head that leaked through would show up as an
  // extra entry.
  std::vector<int> began;
  std::string body;
  util::Status Begin(const ClientResponse& head) override {
    began.push_back(head.status);
    return util::Ok();
  }
  util::Status Write(std::string_view piece) override {
    body.append(piece);
    return util::Ok();
  }
};

TEST(ClientRedirect, SinksSeeOnlyTheFinalAnswerAndTheCapHoldsAtEveryHop) {
  Redirector r;
  RecordingSink sink;
  ClientOptions opts;
  opts.sink = &sink;
  auto res = r.Send("GET", "/hop/2", opts);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(res->status, 200);
  // Two 302 answers came before this one; had the sink seen them, the list would be 302, 302, 200.
  EXPECT_EQ(sink.began, std::vector<int>{200});
  EXPECT_EQ(sink.body, "/hop/0");

  // The 4096 byte body lies behind a redirect, so the 1000 byte cap must still apply on the second
  // hop. With a sink, pieces may arrive before the call fails, but never more than the cap in
  // total.
  for (bool withSink : {false, true}) {
    SCOPED_TRACE(withSink ? "sink" : "in memory");
    RecordingSink s;
    ClientOptions capped;
    capped.maxResponseBytes = 1000;
    if (withSink) capped.sink = &s;
    EXPECT_FALSE(r.Send("GET", "/to-big", capped).ok());
    EXPECT_LE(s.body.size(), 1000u);
  }
}

TEST(ClientRedirect, CredentialsStayWithTheServerTheyWereMeantFor) {
  Router there;
  addHops(there);
  // Declared before the server whose /away handler refers to it, so it outlives that handler. Two
  // live servers differ at least in their port, which is enough to count as another server.
  LiveServer other(there.AsHandler());
  Router here;
  addHops(here);
  here.Handle("GET", "/same", [](const util::Context&, ResponseWriter& w, Request&) {
    redirect(w, 302, "/headers");
  });
  here.Handle("GET", "/away", [&](const util::Context&, ResponseWriter& w, Request&) {
    redirect(w, 302, other.url("/headers"));
  });
  LiveServer s(here.AsHandler());
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Authorization", "Bearer secret"}, {"Cookie", "c=1"}, {"X-Other", "kept"}};
  // A redirect within the same server keeps all three headers. The next check leads away and must
  // lose the two credentials but keep X-Other, which shows that the headers are filtered and not
  // dropped as a whole.
  EXPECT_EQ(s.Send("GET", "/same", "", headers).body, "auth=Bearer secret cookie=c=1 other=kept");
  EXPECT_EQ(s.Send("GET", "/away", "", headers).body, "auth= cookie= other=kept");
}

TEST(ClientRedirect, HttpsIsNeverRedirectedToPlainHttp) {
  std::atomic<int> plainHits{0};
  Router plainRouter;
  // The catch-all route counts a GET for whatever path, so a count of zero at the end means that
  // no such request reached the plain server.
  plainRouter.Handle("GET", "/{rest...}", [&](const util::Context&, ResponseWriter& w, Request&) {
    ++plainHits;
    (void)w.Write("plain");
  });
  LiveServer plain(plainRouter.AsHandler());

  util::testing::TempDir dir;
  testing::TestCA ca(dir.path());
  // The certificate names the IP address because the client checks it against the host in the URL,
  // here a loopback address.
  auto cert = ca.Issue("server", "IP:127.0.0.1");
  auto tls = NewServerTls(cert.certFile, cert.keyFile);
  ASSERT_TRUE(tls.ok()) << tls.error().Message();
  Router secureRouter;
  addHops(secureRouter);
  secureRouter.Handle("GET", "/down", [&](const util::Context&, ResponseWriter& w, Request&) {
    redirect(w, 301, plain.url("/update.zip"));
  });
  ServerOptions so;
  so.tls = *tls;
  LiveServer secure(secureRouter.AsHandler(), so);
  secure.clientOptions().caFile = ca.certFile();

  // Redirects within https work as over plain http.
  EXPECT_EQ(secure.Get("/hop/2").body, "/hop/0");

  auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), kWaitLimit);
  // Calls Do directly because the test needs the error itself, with the same options that let the
  // https hops above succeed. The failure therefore comes from the redirect and not from the
  // certificate.
  auto res = Do(ctx, ClientRequest{"GET", secure.url("/down"), {}, ""}, secure.clientOptions());
  ASSERT_FALSE(res.ok());
  EXPECT_THAT(res.error().Message(), HasSubstr("from https to plain http"));
  EXPECT_EQ(plainHits.load(), 0);
}

}  // namespace
}  // namespace lodestash::http
