// The center as a real process: `lodestash center` on a free loopback port
// with a temporary data folder, driven through the box client and raw HTTP.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "centerapi/client.h"
#include "centerapi/sign.h"
#include "crypto/ed25519.h"
#include "http/client.h"
#include "http/listen.h"
#include "http/testing/tls_certs.h"
#include "util/hex.h"
#include "util/testing/deadline.h"
#include "util/testing/log_lines.h"
#include "util/testing/temp_dir.h"

namespace lodestash {
namespace {

using namespace std::chrono_literals;
using centerapi::Client;
using centerapi::RequestError;
namespace fs = std::filesystem;

// start() in SetUp passes this token on the command line, and send() puts it in admin requests by
// default, so both sides agree without further setup. The center also saves it in center.yaml,
// which is why admin calls still work after a restart without the flag.
const std::string kToken = "test-admin-token";
// What the center prints once it listens, followed by its port.
const std::string kListening = "lodestash center: http://127.0.0.1:";
// start() must be given the prefix that fits the scheme: it finds the line by it and reads the
// port at the offset of its length.
const std::string kListeningTls = "lodestash center: https://127.0.0.1:";
// Recorded after the center's last line, when its output closes.
const std::string kOutputEnded = "[output ended]";

// A file that cannot be opened reads as an empty string, so the searches in the tests fail with
// npos instead of crashing.
std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs one center per test on the fixture's own data folder. A test may call stop() and start()
// again to restart on the same folder, which is how saved settings are checked; output_, port_ and
// pid_ then describe the new process.
class CenterProcess : public ::testing::Test {
 protected:
  // A fatal failure in here makes gtest skip the test body, but TearDown still runs and collects
  // the child.
  void SetUp() override { start({"-admin-token", kToken}); }
  void TearDown() override { stop(); }

  // Starts the center and waits until it prints that it listens; its output
  // goes to output_. The port comes from that line: the one asked for may be
  // taken by someone else in between, and the center then moves on.
  void start(std::vector<std::string> extra, const std::string& listening = kListening) {
    // Port 0 lets the system pick a free port; its number is read before the listener is dropped.
    auto l = http::Listen("127.0.0.1", 0);
    ASSERT_TRUE(l.ok());
    int wanted = l->port();
    *l = http::Listener();  // free the port for the center
    std::vector<std::string> args = {LODESTASH_BIN, "center",
                                     "-data",       (dir_ / "data").string(),
                                     "-http-port",  std::to_string(wanted)};
    args.insert(args.end(), extra.begin(), extra.end());
    // execv needs a null-terminated array of mutable pointers. They point into the strings of
    // `args`, so `args` must not change from here on. Building the array before the fork also
    // keeps allocation out of the child, where a process with several threads may only make
    // async-signal-safe calls.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    // Both pipe ends close on exec, while the copies dup2 makes at 1 and 2 do not carry the flag
    // and stay open. The center therefore holds the pipe only as its stdout and stderr.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      ::execv(argv[0], argv.data());
      // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
      // the test process; the pipe closes, and start() sees the end marker instead of a ready
      // line.
      _exit(127);
    }
    ::close(out[1]);
    // A fresh record for each start, so the listening line of an earlier run cannot satisfy the
    // wait below.
    output_ = std::make_unique<util::testing::LogLines>();
    // The old reader must have been joined by stop() before a restart, since assigning to a
    // joinable std::thread terminates the program. The thread owns the read end and closes it; the
    // write end is closed above so that it can see end of file.
    reader_ = std::thread(readLines, out[0], output_->Log());

    std::string ready;
    // Also ends on the end marker, so a center that exits during start-up is noticed through its
    // closed output. `ready` stays empty in that case and the assertion below reports what was
    // printed.
    output_->WaitFor([&](const std::vector<std::string>& lines) {
      for (const std::string& line : lines) {
        if (line.starts_with(listening)) ready = line;
      }
      return !ready.empty() || (!lines.empty() && lines.back() == kOutputEnded);
    });
    // An ASSERT only returns from start(), not from the test calling it. pid_ and reader_ are
    // already set by now, so stop() can still clean up.
    ASSERT_FALSE(ready.empty()) << "center did not start: " << ::testing::PrintToString(*output_);
    const char* digits = ready.data() + listening.size();
    auto [end, ec] = std::from_chars(digits, ready.data() + ready.size(), port_);
    ASSERT_TRUE(ec == std::errc() && *end == '/') << ready;
  }

  // Records each line of `fd` until it closes (the center and everything it
  // started have exited), then kOutputEnded.
  static void readLines(int fd, util::Log log) {
    // Holds the unfinished line between reads: "ab\ncd" followed by "e\n" is recorded as "ab" and
    // "cde".
    std::string pending;
    char buf[4096];
    ssize_t n;
    // A read interrupted by a signal returns -1 and goes round again, while 0 means end of file
    // and ends the loop. The clamp to 0 below makes the interrupted case append nothing; -1 cast
    // to size_t would be a huge length.
    while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      pending.append(buf, static_cast<size_t>(std::max<ssize_t>(n, 0)));
      // The erase is in the loop step so that it runs after the line is logged; the logged view
      // points into `pending`.
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
        log.Line(std::string_view(pending).substr(0, nl));
      }
    }
    // The last output may lack a newline, for example when the process dies in the middle of a
    // line.
    if (!pending.empty()) log.Line(pending);
    // Has to be the last line recorded, because start() looks for it at the back of the list.
    log.Line(kOutputEnded);
    ::close(fd);
  }

  // Asks the center to end with SIGTERM and requires a clean exit, so every test also checks the
  // shutdown. Calling it again does nothing, which lets a test stop the center itself before
  // TearDown.
  void stop() {
    // The test for a positive pid also covers a failed fork: kill with -1 would signal every
    // process the user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      // An EXPECT rather than an ASSERT, so that the pid is still cleared and the reader still
      // joined after a bad exit.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << status << ": " << ::testing::PrintToString(*output_);
      // The pid has been reaped and may be given to another process, so it must not be signalled
      // again.
      pid_ = -1;
    }
    // Outside the block above because the reader also runs when the fork failed, and destroying a
    // joinable thread terminates the program. It ends only when the pipe closes, so after the join
    // output_ is complete.
    if (reader_.joinable()) reader_.join();
  }

  // No trailing slash, since the request paths begin with one; newClient() adds its own. The
  // scheme is plain HTTP, so the TLS test builds its own URLs.
  std::string base() const { return fmt::format("http://127.0.0.1:{}", port_); }

  // `token` matters only when `admin` is set. A request that gets no answer yields a default
  // response, so the failure shows in the caller's comparison and not as a crash.
  http::ClientResponse send(const std::string& method, const std::string& path,
                            std::string body = "", bool admin = false, std::string token = kToken) {
    http::ClientRequest req{method, base() + path, {}, std::move(body)};
    if (admin) req.headers.emplace_back("Authorization", "Bearer " + token);
    auto r = http::Do(util::testing::TestDeadline(), req);
    return r.ok() ? *r : http::ClientResponse{};
  }
  http::ClientResponse get(const std::string& path) { return send("GET", path); }
  http::ClientResponse admin(const std::string& method, const std::string& path,
                             std::string body = "") {
    return send(method, path, std::move(body), true);
  }

  // Each client gets a new key and so a separate identity, which has no account until the test
  // calls Register.
  Client newClient() { return Client(base() + "/", *crypto::NewSigningKey()); }

  // Must stay declared before dir_, which is initialised from it.
  util::testing::TempDir tmp_{"center-test-"};
  const fs::path dir_ = tmp_.path();
  int port_ = 0;
  pid_t pid_ = -1;
  std::unique_ptr<util::testing::LogLines> output_;  // of the running center
  std::thread reader_;                               // fills output_
};

// The RequestError of a failed call, or a blank one.
template <class R>
RequestError reqErr(const R& r) {
  // An unexpected success gives blank fields, which fail a comparison with an expected code or
  // message. An error that is not a RequestError gets status -1, which no HTTP status equals, and
  // keeps its text.
  if (r.ok()) return {};
  const RequestError* e = r.error().template As<RequestError>();
  return e ? *e : RequestError{-1, r.error().Message(), ""};
}

// Follows one lease from pending through active to closed. The steps depend on each other and on
// an empty ledger: the ids start at L1 and the balances are exact.
TEST_F(CenterProcess, AccountsAndLeaseLifecycle) {
  auto ctx = util::Context::Background();
  Client alice = newClient(), bob = newClient(), provider = newClient();
  auto reg = alice.Register(ctx);
  ASSERT_TRUE(reg.ok()) << reg.error().Message();
  EXPECT_TRUE(reg->created);
  EXPECT_EQ(reg->spendable, 1000);
  EXPECT_FALSE(alice.Register(ctx)->created);
  ASSERT_TRUE(bob.Register(ctx).ok());

  // `provider` never registers in this test; it has a key but no account. The later provider and
  // rank checks rely on that.
  EXPECT_EQ(reqErr(alice.Balance(ctx, provider.Pubkey())).Code, "account_not_found");
  EXPECT_EQ(reqErr(provider.OpenLease(ctx, alice.Pubkey(), "peer", "h", 1)).StatusCode, 400);

  std::string hash(64, 'a');
  auto lease = alice.OpenLease(ctx, provider.Pubkey(), "12D3KooWpeer", hash, 1);
  ASSERT_TRUE(lease.ok()) << lease.error().Message();
  // Still the first id, so the refused OpenLease above used none up.
  EXPECT_EQ(lease->lease_id, "L1");
  EXPECT_EQ(lease->status, "pending");
  EXPECT_EQ(lease->deposit + lease->reserve + lease->first_period, 74);  // 72 + 1 + 1 at rate 1
  auto bal = alice.Balance(ctx, alice.Pubkey());
  ASSERT_TRUE(bal.ok());
  // The whole 74 has left the spendable balance, 1000 - 74 = 926, but only the deposit of 72
  // counts as pending.
  EXPECT_EQ(bal->spendable, 926);
  EXPECT_EQ(bal->pending_deposits_total, 72);

  // Another requester may not touch the lease; a missing lease is 404 first.
  auto foreign = reqErr(bob.ConfirmLease(ctx, "L1"));
  EXPECT_EQ(foreign.StatusCode, 403);
  EXPECT_EQ(foreign.Message, "not your lease");
  EXPECT_EQ(reqErr(bob.ConfirmLease(ctx, "L99")).Code, "lease_not_found");
  EXPECT_EQ(reqErr(alice.Close(ctx, "L1")).StatusCode, 500);  // still pending

  auto confirmed = alice.ConfirmLease(ctx, "L1");
  ASSERT_TRUE(confirmed.ok());
  EXPECT_EQ(confirmed->status, "active");
  EXPECT_GT(confirmed->last_known_good_unix, 0);
  EXPECT_EQ(reqErr(alice.ConfirmLease(ctx, "L1")).Code, "lease_not_pending");

  // Results match the request by position, with one entry per id: an unknown id gets its own
  // "not_found" and a repeated id is answered twice.
  auto status = alice.LeaseStatus(ctx, {"L1", "L404", "L1"});
  ASSERT_TRUE(status.ok());
  ASSERT_EQ(status->results.size(), 3u);
  EXPECT_EQ(status->results[0].status, "active");
  EXPECT_EQ(status->results[1].status, "not_found");
  // Unlike ConfirmLease, a status query on another account's lease does not answer 403; the lease
  // looks as if it did not exist.
  EXPECT_EQ(bob.LeaseStatus(ctx, {"L1"})->results.at(0).status, "not_found");
  auto hb = alice.Heartbeat(ctx, {"L1"});
  ASSERT_TRUE(hb.ok());
  EXPECT_EQ(hb->results.at(0).status, "active");

  auto mine = provider.LeasesForProvider(ctx);
  ASSERT_TRUE(mine.ok()) << mine.error().Message();
  ASSERT_EQ(mine->leases.size(), 1u);
  EXPECT_EQ(mine->leases[0].hash, hash);

  auto ranks = alice.GetRanks(ctx, {alice.Pubkey(), "", provider.Pubkey()});
  ASSERT_TRUE(ranks.ok());
  EXPECT_EQ(ranks->size(), 1u);  // the provider has no account record

  auto closed = alice.Close(ctx, "L1");
  ASSERT_TRUE(closed.ok());
  // Of the 74 taken at opening, 72 + 1 = 73 come back. Closing a second time succeeds but refunds
  // nothing, so the refund is paid once.
  EXPECT_EQ(closed->refund, 73);  // deposit plus the unspent first period
  EXPECT_EQ(alice.Close(ctx, "L1")->refund, 0);
}

TEST_F(CenterProcess, BadRequestsGetDocumentedAnswers) {
  auto key = *crypto::NewSigningKey();
  // An Ed25519 signing key is the 32-byte seed followed by the 32-byte public key, so the second
  // half is the public key.
  std::string pub = util::HexEncode(ByteView(key).subspan(32));
  // Read once, because goodSig covers this exact number and the bodies must carry the same one.
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  auto regBody = [&](int64_t ts, std::string sig) {
    return fmt::format(R"({{"pubkey":"{}","timestamp":{},"signature":"{}"}})", pub, ts, sig);
  };
  std::string goodSig = centerapi::Sign(key, {pub, std::to_string(now)});
  struct Case {
    std::string name, method, path, body;
    int status;
    std::string contains;
  };
  auto C = [](std::string n, std::string m, std::string p, std::string b, int st, std::string c) {
    return Case{std::move(n), std::move(m), std::move(p), std::move(b), st, std::move(c)};
  };
  // The order matters at the end: "register ok" expects created to be true, which also shows that
  // the refused registrations before it made no account. The old timestamp carries a signature for
  // another time yet gets the range error, so the range is checked first. An empty `contains`
  // matches any body.
  std::vector<Case> cases = {
      C("malformed json", "POST", "/api/v1/accounts/register", "{\"pubkey\":", 400,
        "\"code\":\"bad_request\""),
      C("wrong type", "POST", "/api/v1/accounts/register", R"({"timestamp":"x"})", 400,
        "bad_request"),
      C("old timestamp", "POST", "/api/v1/accounts/register", regBody(now - 400, goodSig), 400,
        R"({"error":"timestamp out of acceptable range","code":"timestamp_out_of_range"})"),
      C("unsigned", "POST", "/api/v1/accounts/register", regBody(now, ""), 401,
        R"({"error":"signature does not verify","code":"bad_signature"})"),
      C("bad signature hex", "POST", "/api/v1/accounts/register", regBody(now, "zz"), 401,
        "invalid signature encoding"),
      C("signature of other parts", "POST", "/api/v1/accounts/register",
        regBody(now, centerapi::Sign(key, {pub, std::to_string(now + 1)})), 401,
        "signature does not verify"),
      C("query timestamp", "GET", "/api/v1/tickets?pubkey=" + pub + "&timestamp=12x&signature=00",
        "", 400, R"({"error":"invalid timestamp","code":"bad_request"})"),
      C("unknown route", "GET", "/api/v1/nothing", "", 404, "404 page not found"),
      C("wrong method", "GET", "/api/v1/leases/open", "", 405, ""),
      C("oversized body", "POST", "/api/v1/tickets", std::string(17u << 20, ' '), 413, "too large"),
      C("register ok", "POST", "/api/v1/accounts/register", regBody(now, goodSig), 200,
        R"({"created":true,"spendable":1000})"
        "\n"),
  };
  for (const auto& c : cases) {
    auto res = send(c.method, c.path, c.body);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    EXPECT_NE(res.body.find(c.contains), std::string::npos) << c.name << ": " << res.body;
  }
  // Still serving after all of that.
  EXPECT_EQ(get("/api/v1/official-nodes").body, "{\"nodes\":[]}\n");
}

TEST_F(CenterProcess, TokenRequestsAndTickets) {
  auto ctx = util::Context::Background();
  Client alice = newClient(), bob = newClient();
  ASSERT_TRUE(alice.Register(ctx).ok());
  ASSERT_TRUE(bob.Register(ctx).ok());

  EXPECT_EQ(reqErr(alice.RequestTokens(ctx, "steal", 5)).Message, "invalid kind \"steal\"");
  EXPECT_EQ(reqErr(alice.RequestTokens(ctx, "buy", 0)).Code, "invalid_amount");
  auto sell = alice.RequestTokens(ctx, "sell", 1500);
  ASSERT_TRUE(sell.ok());
  // The two invalid requests above used up no id. Asking to sell more than the 1000 held is
  // accepted; the balance is checked on approval.
  EXPECT_EQ(sell->request.id, "T1");
  auto decide = [&](const std::string& id, bool approve) {
    return admin("POST", "/api/v1/admin/token-requests/" + id + "/decide",
                 fmt::format(R"({{"approve":{},"reason":""}})", approve));
  };
  auto refused = decide("T1", true);
  // A refused approval leaves T1 undecided. Once the 500 of T2 are added, 1000 + 500 - 1500 = 0,
  // and the same approval goes through.
  EXPECT_EQ(refused.status, 402) << refused.body;
  auto buy = alice.RequestTokens(ctx, "buy", 500);
  ASSERT_TRUE(buy.ok());
  EXPECT_EQ(decide("T2", true).status, 200);
  auto sold = decide("T1", true);
  EXPECT_EQ(sold.status, 200) << sold.body;
  EXPECT_EQ(decide("T1", false).status, 409);
  EXPECT_EQ(decide("T9", false).status, 404);
  EXPECT_EQ(alice.Balance(ctx, alice.Pubkey())->spendable, 0);
  auto mine = alice.MyTokenRequests(ctx);
  ASSERT_TRUE(mine.ok());
  ASSERT_EQ(mine->requests.size(), 2u);
  EXPECT_EQ(mine->requests[0].status, "approved");
  EXPECT_GT(mine->requests[0].decided_at_unix, 0);

  // Attachments: 5242878 bytes is the largest accepted file.
  centerapi::AttachmentInfo big{"a.png", "image/png", std::string((5242879 + 2) / 3 * 4, 'A')};
  // The text has 5242881 / 3 * 4 = 6990508 characters and no padding, so it decodes to 5242881
  // bytes, one over the limit. The accepted file below is one group of four characters shorter and
  // decodes to 5242878.
  EXPECT_EQ(reqErr(alice.CreateTicket(ctx, "s", "b", big)).Message,
            "attachment exceeds 5242880 byte limit");
  // The length is right for base64, but "!" is not in its alphabet, so it is the decoding that
  // fails.
  centerapi::AttachmentInfo bad{"a.png", "image/png", "!!!="};
  EXPECT_EQ(reqErr(alice.CreateTicket(ctx, "s", "b", bad)).Code, "bad_request");
  EXPECT_EQ(reqErr(alice.CreateTicket(ctx, "s", "", std::nullopt)).Message, "body is required");
  centerapi::AttachmentInfo ok{"a.png", "image/png", std::string(5242878 / 3 * 4, 'A')};
  auto t = alice.CreateTicket(ctx, "Help <me>", "hello", ok);
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(t->ticket.id, "S1");

  EXPECT_EQ(reqErr(bob.AddTicketMessage(ctx, "S1", "mine?", std::nullopt)).Code,
            "ticket_not_found");
  EXPECT_EQ(reqErr(bob.CloseTicket(ctx, "S1")).StatusCode, 404);
  ASSERT_TRUE(alice.CloseTicket(ctx, "S1").ok());
  auto reply = admin("POST", "/api/v1/admin/tickets/S1/reply", R"({"body":"on it"})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find(R"("status":"closed")"),
            std::string::npos);  // admin reply keeps it closed
  auto reopened = alice.AddTicketMessage(ctx, "S1", "still broken", std::nullopt);
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ(reopened->ticket.status, "open");
  // "hello", "on it" and "still broken": closing the ticket adds no message. Only the owner's
  // message reopened it.
  EXPECT_EQ(reopened->ticket.messages.size(), 3u);
  EXPECT_EQ(admin("POST", "/api/v1/admin/tickets/S1/status", R"({"status":"done"})").status, 400);
  EXPECT_TRUE(bob.MyTickets(ctx)->tickets.empty());
  EXPECT_EQ(alice.MyTickets(ctx)->tickets.size(), 1u);
}

TEST_F(CenterProcess, AdminRoutesAndSavedConfiguration) {
  struct Auth {
    std::string header;
    int status;
  };
  // The scheme is matched with its case and the token in full, so a lower-case "bearer" or one
  // extra character is refused. The requests are built by hand because send() always writes
  // "Bearer ".
  for (const auto& a : std::vector<Auth>{{"", 401},
                                         {"Bearer ", 401},
                                         {"bearer " + kToken, 401},
                                         {"Bearer " + kToken + "x", 401},
                                         {"Bearer " + kToken, 200}}) {
    http::ClientRequest req{"GET", base() + "/api/v1/admin/accounts", {}, ""};
    if (!a.header.empty()) req.headers.emplace_back("Authorization", a.header);
    auto r = http::Do(util::Context::Background(), req);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, a.status) << a.header;
  }
  EXPECT_EQ(admin("GET", "/api/v1/admin/accounts").body,
            R"({"accounts":null,"system_fee_balance":0,"rebalance_reserve_balance":0})"
            "\n");
  // The console page acts for the operator: no other site may frame it.
  auto console = get("/admin");
  EXPECT_EQ(console.status, 200);
  EXPECT_EQ(console.Header("X-Frame-Options"), "DENY");
  EXPECT_EQ(console.Header("Content-Security-Policy"), "frame-ancestors 'none'");

  EXPECT_EQ(admin("POST", "/api/v1/admin/config", R"({"system_fee_rate_percent":100.5})").status,
            400);
  EXPECT_EQ(admin("POST", "/api/v1/admin/config", R"({"system_fee_rate_percent":12.5})").status,
            200);
  EXPECT_NE(admin("GET", "/api/v1/admin/config").body.find(R"("system_fee_rate_percent":12.5)"),
            std::string::npos);

  std::string node =
      R"({"pubkey":"aa","peer_id":"12D3KooWA","multiaddrs":["/ip4/127.0.0.1/tcp/4001"]})";
  EXPECT_EQ(
      admin("POST", "/api/v1/admin/official-nodes", R"({"pubkey":"aa","peer_id":"x"})").status,
      400);
  EXPECT_EQ(admin("POST", "/api/v1/admin/official-nodes", node).status, 200);
  EXPECT_EQ(
      get("/api/v1/official-nodes").body,
      R"({"nodes":[{"pubkey":"aa","peer_id":"12D3KooWA","multiaddrs":["/ip4/127.0.0.1/tcp/4001"]}]})"
      "\n");
  // Promoting a node also lists it as a bootstrap peer, here without its pubkey.
  EXPECT_EQ(get("/api/v1/bootstrap-peers").body,
            R"({"peers":[{"peer_id":"12D3KooWA","multiaddrs":["/ip4/127.0.0.1/tcp/4001"]}]})"
            "\n");
  auto missing = admin("DELETE", "/api/v1/admin/official-nodes/bb");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body,
            R"({"error":"pubkey \"bb\" is not an official node","code":"bad_request"})"
            "\n");
  EXPECT_EQ(
      admin("POST", "/api/v1/admin/download-url", R"({"download_url":"http://dl.example/x.zip"})")
          .status,
      200);

  std::string yaml = readFile(dir_ / "data" / "center.yaml");
  EXPECT_NE(yaml.find("peer_id: 12D3KooWA"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("download_url: http://dl.example/x.zip"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("admin_token: " + kToken), std::string::npos) << yaml;
  // The 12.5 set above is what the config route reports, but it is not written to this file. The
  // newline in the search keeps a value such as 0.5 from matching.
  EXPECT_NE(yaml.find("system_fee_rate_percent: 0\n"), std::string::npos)
      << yaml;  // the seed stays

  // Publication times are kept to the nanosecond: the later release is the
  // latest even within one second.
  EXPECT_EQ(admin("POST", "/api/v1/admin/releases", R"({"version":"1.2","changelog":"a"})").status,
            200);
  EXPECT_EQ(admin("POST", "/api/v1/admin/releases", R"({"version":"1.10","critical":true})").status,
            200);
  // Version parts compare as numbers: 1.10 is newer than 1.9 although it sorts before it as text,
  // and 1.2 is older. So only 1.10 counts as missed, and being critical it is also the minimum
  // supported version.
  auto latest = get("/api/v1/releases/latest?current_version=1.9");
  EXPECT_NE(latest.body.find(R"("latest":{"version":"1.10")"), std::string::npos) << latest.body;
  EXPECT_NE(
      latest.body.find(
          R"("min_supported_version":"1.10","download_url":"http://dl.example/x.zip","missed_releases":[{"version":"1.10")"),
      std::string::npos)
      << latest.body;
  EXPECT_EQ(latest.body.find(R"("version":"1.2")"), std::string::npos);

  // A restart reads everything back from center.yaml and the ledger.
  stop();
  // No token is passed, so the admin calls below succeed only if it was read back from
  // center.yaml.
  ASSERT_NO_FATAL_FAILURE(start({}));
  EXPECT_EQ(admin("GET", "/api/v1/admin/config").status, 200);
  EXPECT_EQ(admin("DELETE", "/api/v1/admin/official-nodes/aa").body, "{\"ok\":true}\n");
  EXPECT_EQ(get("/api/v1/official-nodes").body, "{\"nodes\":[]}\n");
  // The promotion was logged before the restart, so finding it shows that a new start keeps the
  // earlier log.
  std::string log = readFile(dir_ / "data" / "center.log");
  EXPECT_NE(log.find("center: admin promoted aa (peer 12D3KooWA) to official"), std::string::npos);
  EXPECT_NE(log.find("lodestash center: http://127.0.0.1:"), std::string::npos);
}

TEST_F(CenterProcess, ServesHttpsFromItsCertificateSettings) {
  // SetUp has already started a center on plain HTTP; it must be gone before start() can be used
  // again.
  stop();
  http::testing::TestCA ca(dir_);
  // The certificate names the address the client connects to, and the client is given this CA's
  // file to verify it against.
  auto cert = ca.Issue("center", "IP:127.0.0.1");
  start({"-admin-token", kToken, "-tls-cert", cert.certFile, "-tls-key", cert.keyFile},
        kListeningTls);
  std::string url = fmt::format("https://127.0.0.1:{}", port_);
  auto ctx = util::testing::TestDeadline();
  Client box(url, *crypto::NewSigningKey(), ca.certFile());
  auto reg = box.Register(ctx);
  ASSERT_TRUE(reg.ok()) << reg.error().Message();
  EXPECT_TRUE(reg->created);
  // Plain HTTP on that port is not served.
  EXPECT_FALSE(
      http::Do(ctx, http::ClientRequest{"GET", base() + "/api/v1/official-nodes", {}, ""}).ok());
  // The files are settings: saved, and used again on the next start.
  std::string saved = readFile(dir_ / "data" / "center.yaml");
  EXPECT_NE(saved.find("tls_cert_file: " + cert.certFile), std::string::npos) << saved;
  stop();
  // Without TLS flags, the https line can only appear if the saved certificate settings are used.
  // The port may have changed, so the next client builds its URL anew.
  start({}, kListeningTls);
  Client again(fmt::format("https://127.0.0.1:{}", port_), *crypto::NewSigningKey(), ca.certFile());
  EXPECT_TRUE(again.Register(ctx).ok());
}

}  // namespace
}  // namespace lodestash
