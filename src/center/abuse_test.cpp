// The center under requests built to hurt it, each against a real center on
// loopback, with an honest box served meanwhile: oversized JSON, tickets
// grown without end, forged signatures, floods of tiny requests, and HTTPS.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "center/testing/abuse_helpers.h"
#include "center/testing/test_center.h"
#include "center/server_util.h"
#include "center/tickets.h"
#include "centerapi/client.h"
#include "centerapi/sign.h"
#include "crypto/ed25519.h"
#include "http/client.h"
#include "http/testing/live_server.h"
#include "http/testing/tls_certs.h"
#include "util/base64.h"
#include "util/hex.h"
#include "util/testing/eventually.h"
#include "util/testing/log_lines.h"
#include "util/testing/process_stats.h"
#include "util/testing/temp_dir.h"

namespace lodestash::center {
namespace {

using namespace std::chrono_literals;
using centerapi::AttachmentInfo;
using centerapi::Client;
using centerapi::RequestError;
using testing::GenerousSettings;
using testing::TestCenter;
using util::testing::kWaitLimit;
using util::testing::LogLines;
using util::testing::TempDir;

using testing::newKey;
using testing::waitCtx;

// One raw request through the HTTP client, under kWaitLimit.
http::ClientResponse post(const std::string& url, std::string body) {
  auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), kWaitLimit);
  auto r = http::Do(ctx, http::ClientRequest{
                             "POST", url, {{"Content-Type", "application/json"}}, std::move(body)});
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Message());
  return r.ok() ? *r : http::ClientResponse{};
}

// An honest box keeps working: registering and reading its balance.
void honestBoxServed(TestCenter& center, const Bytes& key) {
  Client box(center.URL(), key);
  auto reg = box.Register(waitCtx());
  ASSERT_TRUE(reg.ok()) << reg.error().Message();
  auto bal = box.Balance(waitCtx(), box.Pubkey());
  ASSERT_TRUE(bal.ok()) << bal.error().Message();
}

std::string errorOf(const util::Error& e) {
  auto re = e.As<RequestError>();
  return re ? fmt::format("{} {} {}", re->StatusCode, re->Code, re->Message) : e.Message();
}

TEST(CenterAbuse, HostileJsonBodiesAreRefusedWithinAFewTimesTheirSize) {
  TempDir tmp;
  TestCenter center(tmp.path() / "center", GenerousSettings());
  ASSERT_TRUE(center.Ok()) << center.Failure();
  const size_t kBody = 16u << 20;
  struct Case {
    const char* name;
    std::string body;
    std::string wantError;
  };
  std::string objects = "[";
  while (objects.size() < kBody) objects += "{},";
  objects.back() = ']';
  const Case cases[] = {
      {"16 MB of [", std::string(kBody, '['), "json: nesting deeper than 128 levels"},
      {"16 MB of empty objects", objects, "bytes of memory to decode"},
  };
  Bytes honest = newKey();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = util::testing::ResidentBytes();
    // Three at once, as an attacker would, while a box goes on working.
    std::vector<std::future<http::ClientResponse>> attacks;
    for (int i = 0; i < 3; ++i) {
      attacks.push_back(std::async(std::launch::async, [&] {
        return post(center.URL() + "/api/v1/accounts/register", c.body);
      }));
    }
    honestBoxServed(center, honest);
    for (auto& a : attacks) {
      auto res = a.get();
      EXPECT_EQ(res.status, 400);
      EXPECT_NE(res.body.find(c.wantError), std::string::npos) << res.body.substr(0, 200);
      EXPECT_NE(res.body.find("\"code\":\"bad_request\""), std::string::npos);
    }
    size_t grown =
        util::testing::ResidentBytes() - std::min(before, util::testing::ResidentBytes());
    std::cout << c.name << " x3: resident +" << (grown >> 20) << " MiB\n";
    // Each request holds its body and at most 16 bytes per body byte of
    // parsed values: far below what three unbounded parses took (3.4 GB).
    EXPECT_LT(grown, 3 * (kBody * 2 + util::json::ParseLimits{}.MemoryBudget(kBody)));
  }
}

// Many large bodies at once: each waits for its share of the memory set
// aside for bodies, so together they never hold more than that share (plus
// the bodies our own clients send), while small requests fit beside them.
TEST(CenterAbuse, LargeBodiesAtOnceWaitForTheirShareOfMemory) {
  TempDir tmp;
  TestCenter center(tmp.path() / "center", GenerousSettings());
  ASSERT_TRUE(center.Ok()) << center.Failure();
  const size_t kBody = 16u << 20;
  const int kAtOnce = 8;
  std::string objects = "[";
  while (objects.size() < kBody) objects += "{},";
  objects.back() = ']';
  Bytes honest = newKey();
  honestBoxServed(center, honest);
  size_t before = util::testing::ResidentBytes();
  if (!util::testing::ResetPeakResident()) GTEST_SKIP() << "cannot reset the peak resident size";

  std::vector<std::future<http::ClientResponse>> attacks;
  for (int i = 0; i < kAtOnce; ++i) {
    attacks.push_back(std::async(std::launch::async, [&] {
      return post(center.URL() + "/api/v1/accounts/register", objects);
    }));
  }
  honestBoxServed(center, honest);
  for (auto& a : attacks) {
    auto res = a.get();
    EXPECT_EQ(res.status, 400);
    EXPECT_NE(res.body.find("bytes of memory to decode"), std::string::npos)
        << res.body.substr(0, 200);
  }
  size_t peak = util::testing::PeakResidentBytes() - before;
  std::cout << kAtOnce << " x 16 MB bodies at once: peak resident +" << (peak >> 20) << " MiB\n";
  // Our clients hold a copy of each body and its request buffer.
  EXPECT_LT(peak, kBodyMemoryLimit + kAtOnce * 2 * kBody);
}

TEST(CenterAbuse, TicketsStayBoundedAndAnswersCarryNoAttachmentData) {
  TempDir tmp;
  TestCenter center(tmp.path() / "center", GenerousSettings());
  ASSERT_TRUE(center.Ok()) << center.Failure();
  Bytes userKey = newKey();
  Client user(center.URL(), userKey);
  ASSERT_TRUE(user.Register(waitCtx()).ok());

  // The largest attachment a message may carry, again and again.
  std::string data(5242878, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
  AttachmentInfo big{"shot.png", "image/png", util::Base64Encode(AsBytes(data))};
  auto t = user.CreateTicket(waitCtx(), "upload stuck", "see attached", big);
  ASSERT_TRUE(t.ok()) << errorOf(t.error());
  std::string id = t->ticket.id;
  size_t accepted = 1;
  std::string refusal;
  for (int i = 0; i < 6; ++i) {
    auto r = user.AddTicketMessage(waitCtx(), id, "again " + std::to_string(i), big);
    if (!r) {
      refusal = errorOf(r.error());
      break;
    }
    ++accepted;
  }
  // 20 MiB of attachments per ticket: four of the largest.
  EXPECT_EQ(accepted, 4u);
  EXPECT_EQ(refusal, "400 bad_request ticket attachments would exceed 20971520 bytes");
  // A message without attachment still fits; the operator can still attach.
  ASSERT_TRUE(user.AddTicketMessage(waitCtx(), id, "text only", std::nullopt).ok());
  ASSERT_TRUE(addMessage(center.ledger(), id, "admin", "here is a fix",
                         Attachment{big.filename, big.content_type, big.data_base64}, "",
                         std::chrono::system_clock::now())
                  .ok());

  // The wire answer (the key's ticket list) names attachments without their
  // data.
  std::string ts = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count());
  http::QueryValues q;
  q.Add("pubkey", user.Pubkey());
  q.Add("timestamp", ts);
  q.Add("signature", centerapi::Sign(userKey, {user.Pubkey(), ts}));
  auto raw =
      http::Do(waitCtx(),
               http::ClientRequest{"GET", center.URL() + "/api/v1/tickets?" + q.Encode(), {}, ""});
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->status, 200);
  EXPECT_LT(raw->body.size(), 4096u) << "a ticket answer carried attachment data";
  EXPECT_NE(
      raw->body.find(
          R"("attachment":{"filename":"shot.png","content_type":"image/png","data_base64":""})"),
      std::string::npos)
      << raw->body;

  // The box's client fetches each attachment by its own route and hands
  // back whole tickets.
  auto mine = user.MyTickets(waitCtx());
  ASSERT_TRUE(mine.ok()) << errorOf(mine.error());
  ASSERT_EQ(mine->tickets.size(), 1u);
  const auto& msgs = mine->tickets[0].messages;
  ASSERT_EQ(msgs.size(), 6u);
  EXPECT_EQ(msgs[0].attachment->data_base64, big.data_base64);
  EXPECT_EQ(msgs[3].attachment->data_base64, big.data_base64);
  EXPECT_FALSE(msgs[4].attachment.has_value());
  EXPECT_EQ(msgs[5].attachment->data_base64, big.data_base64);

  // The attachment route: only the owner, only real attachments.
  auto one = user.TicketAttachment(waitCtx(), id, 1);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->filename, "shot.png");
  auto none = user.TicketAttachment(waitCtx(), id, 4);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(errorOf(none.error()), "404 attachment_not_found attachment not found");
  Client stranger(center.URL(), newKey());
  auto theirs = stranger.TicketAttachment(waitCtx(), id, 0);
  ASSERT_FALSE(theirs.ok());
  EXPECT_EQ(errorOf(theirs.error()), "404 ticket_not_found ticket not found");
}

TEST(CenterAbuse, TicketTextAndMessageCountAreBounded) {
  TempDir tmp;
  TestCenter center(tmp.path() / "center", GenerousSettings());
  ASSERT_TRUE(center.Ok()) << center.Failure();
  Client user(center.URL(), newKey());
  ASSERT_TRUE(user.Register(waitCtx()).ok());
  struct Case {
    std::string subject, body, want;
  };
  const Case cases[] = {
      {std::string(1025, 's'), "b", "400 bad_request subject exceeds 1024 byte limit"},
      {"s", std::string(65537, 'b'), "400 bad_request body exceeds 65536 byte limit"},
  };
  for (const auto& c : cases) {
    auto r = user.CreateTicket(waitCtx(), c.subject, c.body, std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(errorOf(r.error()), c.want);
  }
  auto t = CreateTicket(center.ledger(), user.Pubkey(), "s", std::string(65536, 'b'), std::nullopt,
                        std::chrono::system_clock::now());
  ASSERT_TRUE(t.ok());
  for (size_t i = 1; i < kMaxTicketMessages; ++i) {
    ASSERT_TRUE(addMessage(center.ledger(), t->id, "user", "m", std::nullopt, user.Pubkey(),
                           std::chrono::system_clock::now())
                    .ok())
        << i;
  }
  auto full = user.AddTicketMessage(waitCtx(), t->id, "one more", std::nullopt);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(errorOf(full.error()), "400 bad_request ticket has reached its limit of 200 messages");
  // The refusal changed nothing; the operator can still answer.
  auto reply = addMessage(center.ledger(), t->id, "admin", "we are on it", std::nullopt, "",
                          std::chrono::system_clock::now());
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->messages.size(), kMaxTicketMessages + 1);
}

TEST(CenterAbuse, ForgedSmallOrderSignaturesAreRefused) {
  TempDir tmp;
  TestCenter center(tmp.path() / "center", GenerousSettings());
  ASSERT_TRUE(center.Ok()) << center.Failure();
  // The identity point as the key, the identity as R and S = 0.
  std::string pub = "01" + std::string(62, '0');
  std::string sig = "01" + std::string(126, '0');
  auto ts = std::chrono::duration_cast<std::chrono::seconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  auto res =
      post(center.URL() + "/api/v1/accounts/register",
           fmt::format(R"({{"pubkey":"{}","timestamp":{},"signature":"{}"}})", pub, ts, sig));
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body, "{\"error\":\"signature does not verify\",\"code\":\"bad_signature\"}\n");
  auto acct = center.ledger().GetAccount(pub);
  ASSERT_FALSE(acct.ok());
  EXPECT_TRUE(util::Is(acct.error(), ErrAccountNotFound));
  honestBoxServed(center, newKey());
}

TEST(CenterAbuse, OneClientsAccessLinesAreRateLimitedAndCleaned) {
  TempDir tmp;
  LogLines log;
  TestCenter center(tmp.path() / "center", GenerousSettings(), {}, log.Log());
  ASSERT_TRUE(center.Ok()) << center.Failure();
  // 3,000 tiny requests pipelined on one connection, read back as they come.
  const int kFlood = 3000;
  http::testing::RawConn flood(center.Port());
  auto start = std::chrono::steady_clock::now();
  auto writer = std::async(std::launch::async, [&] {
    std::string batch;
    for (int i = 0; i < 100; ++i) batch += "GET /api/v1/official-nodes HTTP/1.1\r\nHost: x\r\n\r\n";
    for (int i = 0; i < kFlood / 100; ++i) flood.Send(batch);
  });
  std::string got;
  size_t answers = 0;
  while (answers < static_cast<size_t>(kFlood)) {
    ASSERT_TRUE(flood.ReadUntil("\"nodes\"", got)) << answers;
    size_t at = 0;
    while ((at = got.find("\"nodes\"", at)) != std::string::npos) {
      ++answers;
      at += 7;
    }
    got = got.substr(got.rfind("\"nodes\"") + 7);
  }
  writer.get();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  size_t floodLines = log.CountPrefix("center: GET /api/v1/official-nodes from 127.0.0.1:");
  std::cout << kFlood << " requests in " << seconds << " s: " << floodLines << " access lines\n";
  EXPECT_LE(floodLines, 200 + static_cast<size_t>(seconds * 20) + 2);

  // Another client's lines go on (from another address: 127.0.0.2), its
  // control characters escaped; the flood's lost lines are counted once it
  // has been quiet for a second.
  auto other = [&] {
    auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), kWaitLimit);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(center.Port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in self = a;  // from another loopback address
    self.sin_port = 0;
    self.sin_addr.s_addr = htonl(0x7f000002);
    ::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof(self));
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    std::string req = "GET /x%0acenter:%20fake HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    char buf[4096];
    while (::recv(fd, buf, sizeof(buf), 0) > 0) {
    }
    ::close(fd);
  };
  // Reported counts add up to every line the flood lost.
  auto reported = [&] {
    size_t sum = 0;
    const std::string tail = " access log lines from 127.0.0.1 suppressed";
    for (const auto& line : log.All()) {
      if (line.rfind("center: ", 0) == 0 && line.size() > tail.size() &&
          line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
        sum += std::stoull(line.substr(8));
      }
    }
    return sum;
  };
  ASSERT_TRUE(util::testing::Eventually([&] {
    other();
    return reported() == kFlood - floodLines;
  })) << reported()
      << " of " << kFlood - floodLines;
  EXPECT_TRUE(log.HasPrefix("center: GET /x\\ncenter: fake from 127.0.0.2:"));
  EXPECT_FALSE(log.HasPrefix("center: fake"));
}

TEST(CenterAbuse, ServesHttpsToBoxesThatTrustItsCertificate) {
  TempDir tmp;
  http::testing::TestCA ca(tmp.path());
  auto cert = ca.Issue("center", "IP:127.0.0.1,DNS:localhost");
  auto tls = http::NewServerTls(cert.certFile, cert.keyFile);
  ASSERT_TRUE(tls.ok()) << tls.error().Message();
  http::ServerOptions opts;
  opts.tls = *tls;
  TestCenter center(tmp.path() / "center", GenerousSettings(), {}, {}, opts);
  ASSERT_TRUE(center.Ok()) << center.Failure();
  ASSERT_EQ(center.URL().rfind("https://", 0), 0u);

  // Signed calls go through unchanged over TLS.
  Bytes key = newKey();
  Client box(center.URL(), key, ca.certFile());
  auto reg = box.Register(waitCtx());
  ASSERT_TRUE(reg.ok()) << reg.error().Message();
  EXPECT_TRUE(reg->created);
  auto tickets = box.CreateTicket(waitCtx(), "hello", "over tls",
                                  AttachmentInfo{"a.txt", "text/plain", "aGk="});
  ASSERT_TRUE(tickets.ok()) << errorOf(tickets.error());
  EXPECT_EQ(tickets->ticket.messages[0].attachment->data_base64, "aGk=");

  // A box that does not trust the certificate refuses to talk; so does one
  // that speaks plain HTTP to it.
  Client untrusting(center.URL(), key);
  auto refused = untrusting.Register(waitCtx());
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Message().find("tls: failed to verify certificate"), std::string::npos)
      << refused.error().Message();
  Client plain("http://127.0.0.1:" + std::to_string(center.Port()), key);
  EXPECT_FALSE(plain.Register(waitCtx()).ok());
}

}  // namespace
}  // namespace lodestash::center
