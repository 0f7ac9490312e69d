// The client against a real HTTP server on loopback: wire form of its calls
// and decoding of answers and errors.
#include "centerapi/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "centerapi/sign.h"
#include "crypto/ed25519.h"
#include "http/router.h"
#include "http/server.h"

namespace lodestash::centerapi {
namespace {

using namespace std::chrono_literals;

// Runs a fresh router and server for each test on a port the system picks. Handlers run on the
// server's side while the test body waits, so the last request is copied into seen_ and seenBody_
// under mu_. A test calls answer() for its routes first, then client(), and reads seen() after the
// call it wants to check.
class Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = http::Listen("127.0.0.1", 0);
    ASSERT_TRUE(l.ok());
    // The port must be read before the listener is moved into the thread below.
    base_ = fmt::format("http://127.0.0.1:{}/", l->port());
    server_ = std::make_unique<http::Server>(router_.AsHandler());
    thread_ =
        std::thread([this, l = std::move(*l)]() mutable { (void)server_->Serve(std::move(l)); });
    key_ = *crypto::NewSigningKey();
  }
  // Shutdown comes before join: the thread sits in Serve() until the server stops, so joining
  // first would wait forever.
  void TearDown() override {
    (void)server_->Shutdown(5s);
    thread_.join();
  }
  void answer(std::string method, std::string path, int status, std::string body,
              std::string contentType = "application/json") {
    // The handler runs after answer() has returned, so it captures the arguments by copy.
    router_.Handle(method, path,
                   [=, this](const util::Context& ctx, http::ResponseWriter& w, http::Request& r) {
                     // Takes at most 1 << 20 = 1048576 bytes. It is read before the lock is taken,
                     // so a slow body does not block seen().
                     auto got = http::ReadBody(ctx, r, 1u << 20);
                     std::lock_guard lk(mu_);
                     seen_ = r;
                     seen_.body = nullptr;  // the server's reader ends with the handler
                     seenBody_ = got.ok() ? *got : "<unreadable>";
                     w.SetHeader("Content-Type", contentType);
                     // Recording comes before the answer is written: once the client has its
                     // result, seen() is sure to show that request.
                     w.WriteHeader(status);
                     (void)w.Write(body);
                   });
  }
  // base_ already ends in '/', so the client gets three slashes and every test that uses it also
  // exercises their removal.
  Client client() { return Client(base_ + "//", key_); }
  http::Request seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  std::string seenBody() {
    std::lock_guard lk(mu_);
    return seenBody_;
  }

  http::Router router_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  std::string base_;
  Bytes key_;
  std::mutex mu_;
  http::Request seen_;
  std::string seenBody_;
};

TEST_F(Fixture, SignedBodyCarriesAVerifiableSignature) {
  answer(
      "POST", "/api/v1/tickets/{id}/messages", 200,
      R"({"ticket":{"id":"S 1","status":"open","messages":[{"from":"user","body":"hi","at_unix":3}]}})");
  auto c = client();
  // The answered message has no attachment, so fillAttachments() sends nothing and seen() still
  // holds the POST.
  auto r = c.AddTicketMessage(util::Context::Background(), "S 1", "hi", std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->ticket.messages.at(0).body, "hi");
  auto req = seen();
  EXPECT_EQ(req.rawPath, "/api/v1/tickets/S%201/messages");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  auto body = FromJSON<TicketMessageRequest>(seenBody());
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body->pubkey, c.Pubkey());
  EXPECT_EQ(seenBody().find("attachment"), std::string::npos);
  // The timestamp is taken from the sent body, as the test cannot predict it. "S 1" verifies
  // unescaped although the path carried S%201.
  EXPECT_TRUE(Verify(c.Pubkey(), body->signature,
                     {c.Pubkey(), "S 1", "hi", std::to_string(body->timestamp)})
                  .ok());
}

TEST_F(Fixture, SignedQueryAndFormEncoding) {
  answer("GET", "/api/v1/leases", 200, R"({"leases":[]})");
  answer("GET", "/api/v1/ranks", 200, R"({"ranks":{"a":-2,"b":0}})");
  auto c = client();
  ASSERT_TRUE(c.LeasesForProvider(util::Context::Background()).ok());
  // Must be read before GetRanks() below, which overwrites the recorded request.
  auto q = seen().Query();
  EXPECT_EQ(q.Get("provider_pubkey"), c.Pubkey());
  EXPECT_TRUE(Verify(c.Pubkey(), q.Get("signature"), {c.Pubkey(), q.Get("timestamp")}).ok());

  auto ranks = c.GetRanks(util::Context::Background(), {"a", "b"});
  ASSERT_TRUE(ranks.ok());
  EXPECT_EQ(ranks->at("a"), -2);
  EXPECT_EQ(seen().rawQuery, "pubkeys=a%2Cb");  // the comma travels escaped
}

TEST_F(Fixture, ErrorAnswersBecomeRequestErrors) {
  answer("POST", "/api/v1/leases/confirm", 409,
         R"({"error":"lease is not pending","code":"lease_not_pending"})"
         "\n");
  answer("POST", "/api/v1/leases/close", 500, R"({"error":"boom"})");
  answer("POST", "/api/v1/leases/cancel", 502, "  upstream down \n", "text/plain");
  answer("GET", "/api/v1/releases", 200, "not json", "text/plain");
  auto c = client();
  auto ctx = util::Context::Background();
  struct Case {
    util::Status st;
    int status;
    std::string message, code;
  };
  std::vector<Case> cases;
  // The calls return different Result types; this reduces them to a Status so that one table can
  // hold them.
  auto st = [](const auto& r) { return r.ok() ? util::Ok() : util::Status(r.error()); };
  cases.push_back(
      {st(c.ConfirmLease(ctx, "L1")), 409, "lease is not pending", "lease_not_pending"});
  cases.push_back({st(c.Close(ctx, "L1")), 500, "boom", ""});
  cases.push_back({st(c.CancelLease(ctx, "L1")), 502, "upstream down", ""});
  cases.push_back({st(c.Balance(ctx, "abc")), 404, "404 page not found", ""});  // no route
  for (const auto& cs : cases) {
    ASSERT_FALSE(cs.st.ok());
    // As<> gives null for errors of another type, which separates center answers from transport
    // and decode errors.
    const auto* re = cs.st.error().As<RequestError>();
    ASSERT_NE(re, nullptr) << cs.st.error().Message();
    EXPECT_EQ(re->StatusCode, cs.status);
    EXPECT_EQ(re->Message, cs.message);
    EXPECT_EQ(re->Code, cs.code);
    EXPECT_EQ(cs.st.error().Message(), cs.message);
  }
  // A success answer that is not JSON is a decode error, not a RequestError.
  auto rel = c.AllReleases(ctx);
  ASSERT_FALSE(rel.ok());
  EXPECT_EQ(rel.error().As<RequestError>(), nullptr);
}

TEST(ClientOffline, NoCallsWithoutKeysAndTransportErrorsUnchanged) {
  Client c("http://127.0.0.1:1", *crypto::NewSigningKey());
  auto ranks = c.GetRanks(util::Context::Background(), {});
  ASSERT_TRUE(ranks.ok());  // nothing listens on port 1: any call would fail
  EXPECT_TRUE(ranks->empty());
  auto bal = c.Balance(util::Context::Background(), c.Pubkey());
  ASSERT_FALSE(bal.ok());
  // Nothing was answered, so there is no status to wrap and the transport error keeps its own
  // type.
  EXPECT_EQ(bal.error().As<RequestError>(), nullptr);
  EXPECT_EQ(c.Pubkey().size(), 64u);
}

}  // namespace
}  // namespace lodestash::centerapi
