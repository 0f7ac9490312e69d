// p2pctl client subcommands: each dials one peer ("/ip4/.../tcp/N/p2p/<id>")
// from an ephemeral host, does one thing and prints the outcome.
#include <atomic>
#include <condition_variable>
#include <thread>

#include "crypto/hash.h"
#include "p2pctl/commands.h"
#include "p2pctl/common.h"
#include "util/hex.h"

namespace lodestash::p2pctl {

namespace {

// Caps an answer at 64 MiB (67,108,864 bytes). Exchange and RunSend hold the whole answer in
// memory, so this limit bounds what a talkative peer can make them store.
constexpr size_t kMaxResponse = 64 * 1024 * 1024;

// Owns the dialling host together with the parsed peer, because later calls need both: streams and
// pings are opened on the host but addressed by peer.id.
struct Session {
  std::unique_ptr<p2p::Host> host;
  p2p::AddrInfo peer;
};

// Connects to `addr` (a circuit address goes through its relay).
util::Result<Session> Connect(const IdentityFlags& id, const ClientFlags& cf,
                              const std::string& addr, const util::Context& ctx) {
  // The address is parsed before a host is made, since its kind decides the listen IP and a
  // malformed one should cost no socket.
  LS_TRY(auto info, ParsePeerAddr(addr));
  LS_TRY(auto host, MakeHost(id, cf.ListenIpFor(info), 0));
  LS_TRY_STATUS(host->Connect(ctx, info));
  return Session{std::move(host), std::move(info)};
}

// Writes `request` + "\n", half-closes and reads the whole answer.
util::Result<std::string> Exchange(const util::Context& ctx, p2p::Host& host,
                                   const p2p::PeerId& peer, const std::string& protocol,
                                   const std::string& request, p2p::StreamOptions o = {}) {
  LS_TRY(auto s, host.NewStream(ctx, peer, protocol, o));
  std::string msg = request + "\n";
  // A failed write resets the stream instead of closing it, so the remote doesn't take the part it
  // received for a whole request.
  if (auto st = s->Write(ctx, AsBytes(msg)); !st) {
    s->Reset();
    return st.error();
  }
  // A handler that reads to the end, such as ServeSink, answers only after this half-close.
  // Without it both sides would wait for each other until ctx expires.
  LS_TRY_STATUS(s->CloseWrite());
  LS_TRY(auto answer, p2p::ReadToEnd(ctx, *s, kMaxResponse));
  s->Close();
  return std::string(AsString(answer));
}

}  // namespace

// Gives the other command files access to Exchange, which is local to this one. The default for
// the stream options is in the header declaration.
util::Result<std::string> RequestAnswer(const util::Context& ctx, p2p::Host& host,
                                        const p2p::PeerId& peer, const std::string& protocol,
                                        const std::string& request, p2p::StreamOptions o) {
  return Exchange(ctx, host, peer, protocol, request, o);
}

int RunDial(const std::vector<std::string>& args) {
  util::FlagSet fs("dial");
  IdentityFlags id(fs);
  ClientFlags cf(fs);
  // The three positionals are the peer address, the protocol and the request text, used below as
  // (*pos)[0] to (*pos)[2].
  auto pos = ParseArgs(fs, args, 3);
  if (!pos) return Fail(pos.error());
  // One 30 second budget covers both the connect and the exchange, so a slow dial leaves less time
  // for the answer.
  auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), std::chrono::seconds(30));
  auto sess = Connect(id, cf, (*pos)[0], ctx);
  if (!sess) return Fail(sess.error());
  auto text = Exchange(ctx, *sess->host, sess->peer.id, (*pos)[1], (*pos)[2], cf.Streams());
  if (!text) return Fail(text.error());
  json::Writer w;
  w.BeginObject().Key("event").String("response").Key("text").String(*text).EndObject();
  Emit(w);
  sess->host->Close();
  return 0;
}

int RunPing(const std::vector<std::string>& args) {
  util::FlagSet fs("ping");
  auto* count = fs.Int("count", 1, "number of pings");
  IdentityFlags id(fs);
  ClientFlags cf(fs);
  auto pos = ParseArgs(fs, args, 1);
  if (!pos) return Fail(pos.error());
  auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), std::chrono::seconds(30));
  auto sess = Connect(id, cf, (*pos)[0], ctx);
  if (!sess) return Fail(sess.error());
  // Pings run one after another under the single 30 second deadline, and each result is printed at
  // once. With --count 3 and a failure on the second, the output is one ping event, then the error
  // event, and the exit code is 1.
  for (int64_t i = 0; i < *count; ++i) {
    auto rtt = sess->host->Ping(ctx, sess->peer.id);
    if (!rtt) return Fail(rtt.error());
    json::Writer w;
    w.BeginObject().Key("event").String("ping").Key("rttMs").Double(
        std::chrono::duration<double, std::milli>(*rtt).count());
    w.EndObject();
    Emit(w);
  }
  sess->host->Close();
  return 0;
}

int RunIdentify(const std::vector<std::string>& args) {
  util::FlagSet fs("identify");
  auto* holdMs = fs.Int("hold-ms", 0, "keep the connection open this long afterwards");
  IdentityFlags id(fs);
  auto pos = ParseArgs(fs, args, 1);
  if (!pos) return Fail(pos.error());
  auto info = ParsePeerAddr((*pos)[0]);
  if (!info) return Fail(info.error());
  auto host = MakeHost(id, "127.0.0.1", 0);
  if (!host) return Fail(host.error());
  ServeTestProtocols(**host);  // so the remote sees our protocols too
  std::mutex mu;
  std::condition_variable cv;
  bool identified = false;
  p2p::PeerId want = info->id;
  p2p::Host* h = host->get();
  // Subscribed before Connect, so an identify that finishes quickly can't be missed. The empty
  // prefix names the event "identified", apart from the "peer:identified" that ServeTestProtocols
  // prints.
  h->SubscribePeerEvents([&](const p2p::PeerEvent& ev) {
    if (ev.kind != p2p::PeerEvent::Kind::Identified || !(ev.peer == want)) return;
    // Printed before the flag is set, so the line is out before the main thread can wake up and
    // close the host.
    EmitPeerEvent(*h, ev, "");
    std::lock_guard l(mu);
    identified = true;
    cv.notify_all();
  });
  auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), std::chrono::seconds(15));
  if (auto st = h->Connect(ctx, *info); !st) return Fail(st.error());
  {
    std::unique_lock l(mu);
    // The predicate is tested before the first wait, so an event that arrived during Connect is
    // enough. These 10 seconds are counted separately from the 15 of ctx, which bounds only the
    // connect.
    if (!cv.wait_for(l, std::chrono::seconds(10), [&] { return identified; })) {
      return Fail(util::Error::New("identify did not complete"));
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(*holdMs));
  h->Close();
  return 0;
}

int RunStreams(const std::vector<std::string>& args) {
  util::FlagSet fs("streams");
  auto* count = fs.Int("count", 100, "concurrent streams");
  IdentityFlags id(fs);
  ClientFlags cf(fs);
  auto pos = ParseArgs(fs, args, 3);
  if (!pos) return Fail(pos.error());
  auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), std::chrono::seconds(60));
  auto sess = Connect(id, cf, (*pos)[0], ctx);
  if (!sess) return Fail(sess.error());
  std::atomic<int> ok{0};
  // Each thread writes only the slot of its own index in a vector that never grows, so the slots
  // need no lock. The success counter is the one value the threads all change, hence atomic.
  std::vector<std::string> answers(static_cast<size_t>(*count));
  std::vector<std::thread> threads;
  for (int64_t i = 0; i < *count; ++i) {
    threads.emplace_back([&, i] {
      auto text = Exchange(ctx, *sess->host, sess->peer.id, (*pos)[1], (*pos)[2], cf.Streams());
      if (text) {
        ++ok;
        answers[static_cast<size_t>(i)] = *text;
      } else {
        answers[static_cast<size_t>(i)] = "error: " + text.error().Message();
      }
    });
  }
  // Joining comes before answers is read, and before the locals that the threads hold by reference
  // go out of scope.
  for (auto& t : threads) t.join();
  size_t conns = 0;
  // Each comparison adds 0 or 1, giving the number of entries for this peer. It shows whether the
  // streams shared one connection or caused more to be opened.
  for (const auto& p : sess->host->Peers()) conns += p.peer == sess->peer.id;
  json::Writer w;
  w.BeginObject().Key("event").String("streams:summary").Key("ok").Int(ok.load());
  w.Key("failed").Int(*count - ok.load()).Key("connections").Uint(conns);
  w.Key("distinctAnswers").BeginArray();
  // std::unique drops only neighbouring duplicates, so equal answers must be sorted together
  // first: b, a, b becomes a, b, b and then a, b. Error texts sit in the same list and appear
  // among the distinct answers.
  std::sort(answers.begin(), answers.end());
  answers.erase(std::unique(answers.begin(), answers.end()), answers.end());
  for (const auto& a : answers) w.String(a);
  w.EndArray().EndObject();
  Emit(w);
  sess->host->Close();
  return ok.load() == *count ? 0 : 1;
}

// Deterministic pseudo-random bytes (xorshift), so both ends can reproduce them.
void FillPattern(Bytes& buf, uint64_t& state) {
  // Fills whole 8-byte words only; a tail shorter than that would keep its old bytes, so buffer
  // sizes should be multiples of 8, as 1024 and 1 MiB are. The state carries on into the next
  // call, which makes successive chunks differ. It must start non-zero, because xorshift maps zero
  // to zero.
  for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    std::memcpy(buf.data() + i, &state, 8);
  }
}

int RunSend(const std::vector<std::string>& args) {
  util::FlagSet fs("send");
  auto* mib = fs.Int("mib", 64, "MiB to send");
  auto* kib = fs.Int("kib", 0, "KiB to send instead (small transfers through a relay)");
  IdentityFlags id(fs);
  ClientFlags cf(fs);
  auto pos = ParseArgs(fs, args, 2);
  if (!pos) return Fail(pos.error());
  auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), std::chrono::minutes(5));
  auto sess = Connect(id, cf, (*pos)[0], ctx);
  if (!sess) return Fail(sess.error());
  auto s = sess->host->NewStream(ctx, sess->peer.id, (*pos)[1], cf.Streams());
  if (!s) return Fail(s.error());
  crypto::Sha256Hasher h;
  // Sent in pieces of 1 MiB (1 KiB with --kib).
  const bool small = *kib > 0;
  const int64_t pieces = small ? *kib : *mib;
  // Shifting by 10 or 20 turns pieces into bytes: --kib 16 gives 16,384 and --mib 64 gives
  // 67,108,864. A positive --kib overrides --mib.
  const uint64_t total = uint64_t(pieces) << (small ? 10 : 20);
  Bytes chunk(small ? 1024 : 1024 * 1024);
  // A fixed starting state makes runs of the same size send identical bytes and print the same
  // digest.
  uint64_t state = 0x9e3779b97f4a7c15ull;
  for (int64_t i = 0; i < pieces; ++i) {
    FillPattern(chunk, state);
    // Hashes exactly the bytes that are written next, so the printed sha256 can be compared with
    // the one a peer puts in its response.
    h.Update(chunk);
    if (auto st = (*s)->Write(ctx, chunk); !st) return Fail(st.error());
  }
  if (auto st = (*s)->CloseWrite(); !st) return Fail(st.error());
  auto answer = p2p::ReadToEnd(ctx, **s, kMaxResponse);
  if (!answer) return Fail(answer.error());
  json::Writer w;
  w.BeginObject().Key("event").String("send").Key("bytes").Uint(total);
  w.Key("sha256").String(util::HexEncode(h.Finish()));
  w.Key("response").String(AsString(*answer)).EndObject();
  Emit(w);
  sess->host->Close();
  return 0;
}

}  // namespace lodestash::p2pctl
