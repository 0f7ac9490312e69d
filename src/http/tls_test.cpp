// HTTPS between the server and the client, with certificates made here.
#include "http/tls.h"

#include <gtest/gtest.h>

#include <future>

#include "http/client.h"
#include "http/router.h"
#include "http/server.h"
#include "http/testing/live_server.h"
#include "http/testing/tls_certs.h"
#include "util/testing/temp_dir.h"

namespace lodestash::http {
namespace {

using namespace std::chrono_literals;
using testing::IssuedCert;
using testing::LiveServer;
using testing::RawConn;
using testing::TestCA;
using util::testing::kWaitLimit;
using util::testing::TempDir;

Router echoRouter() {
  Router r;
  r.Handle("POST", "/echo", [](const util::Context& ctx, ResponseWriter& w, Request& req) {
    // The limit is 8 MiB, well above the 3 MiB body the first test posts.
    auto body = ReadBody(ctx, req, 8u << 20);
    if (!body) return WritePlainError(w, 400, body.error().Message());
    (void)w.Write(*body);
  });
  r.Handle("GET", "/big", [](const util::Context&, ResponseWriter& w, Request&) {
    // Streamed in pieces (chunked), larger than any TLS record.
    for (int i = 0; i < 64; ++i) {
      // Piece i is 40000 copies of one letter, cycling through the alphabet, so content at a given
      // offset is predictable. The loop stops once a write fails, as when the client has gone.
      if (!w.Write(std::string(40000, static_cast<char>('a' + i % 26)))) return;
    }
  });
  return r;
}

// The message after EXPECT_TRUE is evaluated only on failure, so error() is not called on a good
// result. On failure the options stay without TLS and the test is already marked failed.
ServerOptions tlsOptions(const IssuedCert& cert) {
  auto tls = NewServerTls(cert.certFile, cert.keyFile);
  EXPECT_TRUE(tls.ok()) << tls.error().Message();
  ServerOptions o;
  if (tls) o.tls = *tls;
  return o;
}

// Returns the result unchecked, unlike LiveServer::Send, which fails the test on an error; the
// cases that expect a refusal need that.
util::Result<ClientResponse> get(const std::string& url, const std::string& caFile) {
  auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), kWaitLimit);
  ClientOptions o;
  o.caFile = caFile;
  return Do(ctx, ClientRequest{"GET", url, {}, ""}, o);
}

TEST(Tls, RequestsAndAnswersGoOverHttps) {
  TempDir dir;
  TestCA ca(dir.path());
  // Declared before the server, so it is destroyed only after the server's thread has been joined.
  Router router = echoRouter();
  LiveServer s(router.AsHandler(), tlsOptions(ca.Issue("server", "IP:127.0.0.1")));
  s.clientOptions().caFile = ca.certFile();
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  ASSERT_EQ(s.url("/").rfind("https://", 0), 0u);

  // 3 MiB cannot fit in one TLS record, which holds at most 16 KiB, so the body crosses many
  // records in both directions. Digits at every seventh byte (index 7 gets '7', 14 gets '4') help
  // expose lost or reordered pieces.
  std::string body(3u << 20, 'z');
  for (size_t i = 0; i < body.size(); i += 7) body[i] = static_cast<char>('0' + i % 10);
  auto echo = s.Send("POST", "/echo", body);
  EXPECT_EQ(echo.status, 200);
  // Compared inside EXPECT_TRUE so that a failure prints the size, not two 3 MiB strings.
  EXPECT_TRUE(echo.body == body) << echo.body.size();

  auto big = s.Get("/big");
  EXPECT_EQ(big.status, 200);
  ASSERT_EQ(big.body.size(), 64u * 40000);
  // Offset 40000 * 27 starts piece 27, and 27 % 26 = 1 gives 'b'.
  EXPECT_EQ(big.body.substr(40000 * 27, 3), "bbb");

  // Several clients at once, each on its own connection.
  std::vector<std::future<std::string>> many;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop moves on while the tasks run. The server is
    // captured by reference, which holds because get() below waits for each task.
    many.push_back(std::async(std::launch::async, [&, i] {
      return s.Send("POST", "/echo", "client " + std::to_string(i)).body;
    }));
  }
  for (int i = 0; i < 8; ++i) EXPECT_EQ(many[i].get(), "client " + std::to_string(i));
}

TEST(Tls, TheClientRefusesCertificatesItCannotVerify) {
  TempDir dir;
  TestCA ca(dir.path());
  Router router = echoRouter();
  struct Case {
    std::string name;
    IssuedCert cert;
    std::string trust;  // the client's CA file; "" for the system store
    std::string wantError;
  };
  // A separate folder keeps the second CA's ca.pem from overwriting the first, which the cases
  // trust.
  std::filesystem::create_directories(dir.path() / "other");
  TestCA stranger(dir.path() / "other", "stranger CA");  // one the client does not trust
  // Each case breaks one thing. The certificate for another host, for instance, is signed by the
  // trusted CA, so its chain passes and only the address check can refuse it.
  const Case cases[] = {
      {"signed by an unknown authority", stranger.Issue("stray", "IP:127.0.0.1"), ca.certFile(),
       "tls: failed to verify certificate: unable to get local issuer certificate"},
      {"self-signed", ca.Issue("self", "IP:127.0.0.1", true), ca.certFile(),
       "tls: failed to verify certificate: self-signed certificate"},
      {"for another host", ca.Issue("elsewhere", "DNS:center.example,IP:10.0.0.1"), ca.certFile(),
       "tls: failed to verify certificate: IP address mismatch"},
      {"the system store knows no test CA", ca.Issue("sys", "IP:127.0.0.1"), "",
       "tls: failed to verify certificate: unable to get local issuer certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveServer s(router.AsHandler(), tlsOptions(c.cert));
    auto r = get(s.url("/big"), c.trust);
    ASSERT_FALSE(r.ok());
    // Looks for the text anywhere in the message, so anything added around it does not matter.
    EXPECT_NE(r.error().Message().find(c.wantError), std::string::npos) << r.error().Message();
  }
  // A DNS name is checked against the certificate's DNS names.
  LiveServer s(router.AsHandler(), tlsOptions(ca.Issue("named", "DNS:localhost")));
  auto byName = get(fmt::format("https://localhost:{}/big", s.port()), ca.certFile());
  EXPECT_TRUE(byName.ok()) << byName.error().Message();
  // Same server and trusted CA as the request by name, but the certificate lists only
  // DNS:localhost, so dialling the address must fail.
  auto byIP = get(s.url("/big"), ca.certFile());
  EXPECT_FALSE(byIP.ok());
}

TEST(Tls, MismatchedSchemesFailWithoutHanging) {
  TempDir dir;
  TestCA ca(dir.path());
  Router router = echoRouter();
  LiveServer secure(router.AsHandler(), tlsOptions(ca.Issue("server", "IP:127.0.0.1")));
  LiveServer plain(router.AsHandler());
  // Plain HTTP to the TLS port: the server reads no head and drops it.
  auto r1 = get(fmt::format("http://127.0.0.1:{}/big", secure.port()), "");
  EXPECT_FALSE(r1.ok());
  // TLS to the plain port: the handshake fails on the answer.
  auto r2 = get(fmt::format("https://127.0.0.1:{}/big", plain.port()), ca.certFile());
  ASSERT_FALSE(r2.ok());
  EXPECT_NE(r2.error().Message().find("tls: "), std::string::npos) << r2.error().Message();
  // Connections that never finish the handshake hold no handler thread.
  std::vector<std::unique_ptr<RawConn>> stalled;
  // The connections are kept in `stalled`, so all fifty are still open while the request below
  // runs.
  for (int i = 0; i < 50; ++i) {
    stalled.push_back(std::make_unique<RawConn>(secure.port()));
    // Three bytes are fewer than the five of a TLS record header, so the server's handshake can
    // only wait for more.
    stalled.back()->Send("\x16\x03\x01");  // the start of a ClientHello
  }
  // A full answer while the others are stalled shows that they do not block new clients.
  auto ok = get(secure.url("/big"), ca.certFile());
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->body.size(), 64u * 40000);
}

TEST(Tls, ServerContextErrorsNameTheFile) {
  TempDir dir;
  TestCA ca(dir.path());
  // Both pairs come from the same CA and differ in their keys, so pairing a's certificate with b's
  // key gives a pure mismatch.
  auto a = ca.Issue("a", "IP:127.0.0.1");
  auto b = ca.Issue("b", "IP:127.0.0.1");
  std::string missing = (dir.path() / "missing.pem").string();
  auto noCert = NewServerTls(missing, a.keyFile);
  ASSERT_FALSE(noCert.ok());
  // Only the prefix is compared, because the rest is OpenSSL's own wording.
  EXPECT_EQ(noCert.error().Message().rfind("tls: load certificate \"" + missing + "\": ", 0), 0u)
      << noCert.error().Message();
  auto noKey = NewServerTls(a.certFile, missing);
  ASSERT_FALSE(noKey.ok());
  EXPECT_EQ(noKey.error().Message().rfind("tls: load private key \"" + missing + "\": ", 0), 0u)
      << noKey.error().Message();
  auto mismatch = NewServerTls(a.certFile, b.keyFile);
  ASSERT_FALSE(mismatch.ok());
  // The whole text can be compared here, since NewServerTls composes it without OpenSSL's reason.
  EXPECT_EQ(mismatch.error().Message(), "tls: private key \"" + b.keyFile +
                                            "\" does not match the certificate \"" + a.certFile +
                                            "\"");
  auto badCA = NewClientTls(missing);
  ASSERT_FALSE(badCA.ok());
  EXPECT_NE(badCA.error().Message().find(missing), std::string::npos);
}

}  // namespace
}  // namespace lodestash::http
