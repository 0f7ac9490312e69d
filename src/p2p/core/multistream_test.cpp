/*
 * Tests the dialer and both listeners, mainly against a ScriptedStream that plays the other side's
 * bytes and records what is written. The tests compare the result, the recorded writes and, where
 * reading too far matters, the bytes left in the stream. Two tests use a connected pipe pair
 * instead, to cover both roles talking to each other and a read that really has to wait.
 */
#include "p2p/core/multistream.h"

#include <gtest/gtest.h>

#include <thread>

#include "p2p/testing/pipe_conn.h"
#include "p2p/testing/scripted_stream.h"
#include "util/hex.h"

namespace lodestash::p2p {
namespace {

using util::Context;
using util::HexDecode;
using util::HexEncode;

using testing::ScriptedStream;

// Frames a message independently of the code under test. The prefix is a single byte, so text may
// have at most 126 characters: with the newline that is 127, the largest one-byte uvarint.
Bytes Msg(std::string_view text) {
  Bytes out{static_cast<uint8_t>(text.size() + 1)};
  out.insert(out.end(), text.begin(), text.end());
  out.push_back('\n');
  return out;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Multistream, DialerSendsHeaderAndProposalInOneWrite) {
  // The exact bytes js-libp2p exchanges when a connection picks /noise.
  ScriptedStream s(Cat({Msg("/multistream/1.0.0"), Msg("/noise")}));
  auto got = SelectProtocol(Context::Background(), s, "/noise");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, "/noise");
  ASSERT_EQ(s.writes.size(), 1u);
  // 0x13 is 19, the 18 characters of the header plus its newline; 0x07 is "/noise" plus its
  // newline.
  EXPECT_EQ(HexEncode(s.writes[0]), "132f6d756c746973747265616d2f312e302e300a072f6e6f6973650a");
}

TEST(Multistream, DialerFallsBackAfterNa) {
  ScriptedStream s(Cat({Msg("/multistream/1.0.0"), Msg("na"), Msg("/noise")}));
  auto got = SelectOneOf(Context::Background(), s, {"/tls/1.0.0", "/noise"});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, "/noise");
  // The first write holds the header and "/tls/1.0.0", so the fallback is the second write and
  // carries no header.
  ASSERT_EQ(s.writes.size(), 2u);
  EXPECT_EQ(s.writes[1], Msg("/noise"));

  // The only proposal is refused, which leaves nothing to try.
  ScriptedStream none(Cat({Msg("/multistream/1.0.0"), Msg("na")}));
  auto err = SelectProtocol(Context::Background(), none, "/tls/1.0.0");
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(util::Is(err.error(), ErrNoProtocol));
}

TEST(Multistream, ListenerAnswersNaLsAndLeavesTrailingData) {
  // Go's dialer proposes TLS first; an optimistic dialer appends data.
  ScriptedStream s(Cat({Msg("/multistream/1.0.0"), Msg("/tls/1.0.0"), Msg("ls"), Msg("/noise"),
                        ToBytes("early data")}));
  auto got = Negotiate(Context::Background(), s, ProtocolMatcher::Of({"/noise", "/yamux/1.0.0"}));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, "/noise");
  // The entries take 8 and 14 bytes and the final newline one, so the reply's outer prefix is 23.
  Bytes list = Cat({Msg("/noise"), Msg("/yamux/1.0.0"), ToBytes("\n")});
  Bytes lsReply = Cat({Bytes{static_cast<uint8_t>(list.size())}, list});
  Bytes written;
  // Joined before comparing, so the check does not depend on how the replies are divided into
  // writes.
  for (const auto& w : s.writes) written.insert(written.end(), w.begin(), w.end());
  EXPECT_EQ(written, Cat({Msg("/multistream/1.0.0"), Msg("na"), lsReply, Msg("/noise")}));
  EXPECT_EQ(AsString(s.Rest()), "early data");
}

// Fed a byte at a time, the resumable listener waits (nullopt) until a whole
// message is there and answers exactly as Negotiate does, leaving what
// follows the accepted proposal unread.
TEST(Multistream, ResumableListenerMatchesNegotiate) {
  Bytes input = Cat({Msg("/multistream/1.0.0"), Msg("/tls/1.0.0"), Msg("ls"), Msg("/noise")});
  auto matcher = ProtocolMatcher::Of({"/noise", "/yamux/1.0.0"});
  // The blocking run supplies the writes that the resumable one must reproduce.
  ScriptedStream blocking(Cat({input, ToBytes("early data")}));
  ASSERT_TRUE(Negotiate(Context::Background(), blocking, matcher).ok());

  // An empty stream answers "would wait" as a live stream does.
  ScriptedStream fed({}, util::ErrDeadlineExceeded);
  ListenerNegotiation n(matcher);
  std::optional<std::string> agreed;
  // Step runs before each byte is added, so it must report waiting at every possible cut, inside
  // prefixes and bodies alike. The last byte is added but not yet processed when the loop ends.
  for (size_t i = 0; i < input.size(); ++i) {
    auto r = n.Step(Context::Background(), fed);
    ASSERT_TRUE(r.ok()) << i << ": " << r.error().Message();
    ASSERT_FALSE(r->has_value()) << i;
    fed.Append(ByteView(input).subspan(i, 1));
  }
  // Added before the deciding Step, so that reading past the proposal would show up in Rest()
  // below.
  fed.Append(ToBytes("early data"));
  auto r = n.Step(Context::Background(), fed);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->value_or(""), "/noise");
  // Compares the writes one by one, so the division into writes must match too, not just the
  // bytes.
  EXPECT_EQ(fed.writes, blocking.writes);
  EXPECT_EQ(AsString(fed.Rest()), "early data");

  // Garbage and a dialer that leaves inside a message are errors.
  const struct {
    const char* name;
    Bytes input;
    util::Error end;
  } bad[] = {
      {"wrong header", Msg("/multistream/2.0.0"), util::ErrDeadlineExceeded},
      {"cut off", Cat({Msg("/multistream/1.0.0"), Bytes{7, '/'}}), ErrEndOfStream},
  };
  // The wrong header has the right length and framing and fails on its text alone. The cut-off
  // input announces 7 body bytes but delivers one before the stream ends.
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    ScriptedStream s(c.input, c.end);
    ListenerNegotiation l(matcher);
    auto got = l.Step(Context::Background(), s);
    EXPECT_FALSE(got.ok());
  }
}

TEST(Multistream, RejectsMalformedMessages) {
  // The value is 1 + 8 * 128, one above the limit. The body is complete and ends in a newline, so
  // the length is the only thing wrong with it.
  Bytes tooLong = {0x81, 0x08};  // 1025
  tooLong.resize(2 + 1025, 'a');
  tooLong.back() = '\n';
  struct Case {
    const char* name;
    Bytes input;
    const util::Error& want;
  };
  // In "no newline" the prefix 0x13 covers all 19 characters, which puts the 'x' where the newline
  // belongs. In "endless varint" each 0x80 asks for another byte while the value stays 0, so only
  // the cap on prefix bytes can stop it.
  for (const Case& c : {
           Case{"wrong header", Cat({Msg("/multistream/2.0.0"), Msg("/noise")}),
                ErrMultistreamMessage},
           Case{"no newline", Cat({Bytes{0x13}, ToBytes("/multistream/1.0.0x"), Msg("/noise")}),
                ErrMultistreamMessage},
           Case{"over 1024 bytes", Cat({Msg("/multistream/1.0.0"), tooLong}),
                ErrMultistreamMessage},
           Case{"empty message", Cat({Msg("/multistream/1.0.0"), Bytes{0x00}}),
                ErrMultistreamMessage},
           Case{"endless varint", Cat({Msg("/multistream/1.0.0"), Bytes(12, 0x80)}),
                ErrMultistreamMessage},
           // The stream ends: inside a message, or before one was sent at all.
           Case{"truncated", Cat({Msg("/multistream/1.0.0"), Bytes{0x07}, ToBytes("/noi")}),
                ErrUnexpectedEof},
           Case{"ends after the header", Msg("/multistream/1.0.0"), ErrUnexpectedEof},
       }) {
    ScriptedStream s(c.input);
    auto got = Negotiate(Context::Background(), s, ProtocolMatcher::Of({"/noise"}));
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_TRUE(util::Is(got.error(), c.want)) << c.name << ": " << got.error().Message();
    // Once the header has arrived, a closed stream must not look like an ordinary end to callers
    // that test for ErrEndOfStream.
    EXPECT_FALSE(util::Is(got.error(), ErrEndOfStream)) << c.name;
  }
  // Over-long protocol names are refused before anything is sent.
  ScriptedStream s({});
  // 1024 characters plus the newline make 1025, one too many.
  EXPECT_FALSE(SelectProtocol(Context::Background(), s, std::string(1024, 'p')).ok());
  EXPECT_TRUE(s.writes.empty());
}

TEST(Multistream, BothRolesOverAConnection) {
  auto [a, b] = NewPipeConnPair();
  // The listener needs its own thread because each side blocks waiting for the other. Its first
  // Negotiate refuses "/mplex/6.7.0" and accepts the fallback; the second serves both the ls
  // request and the selection after it.
  std::thread listener([&b = b] {
    auto got = Negotiate(Context::Background(), *b, ProtocolMatcher::Of({"/yamux/1.0.0"}));
    ASSERT_TRUE(got.ok()) << got.error().Message();
    auto again = Negotiate(Context::Background(), *b, ProtocolMatcher::Of({"/a", "/b"}));
    ASSERT_TRUE(again.ok()) << again.error().Message();
    EXPECT_EQ(*again, "/b");
  });
  auto got = SelectOneOf(Context::Background(), *a, {"/mplex/6.7.0", "/yamux/1.0.0"});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, "/yamux/1.0.0");
  auto list = ListProtocols(Context::Background(), *a);
  // The second negotiation answers ls, then the dialer still picks one.
  ASSERT_TRUE(list.ok()) << list.error().Message();
  EXPECT_EQ(*list, (std::vector<std::string>{"/a", "/b"}));
  // Sends the header again within the listener's second negotiation, which has to echo it before
  // accepting "/b".
  ASSERT_TRUE(SelectProtocol(Context::Background(), *a, "/b").ok());
  listener.join();
}

TEST(Multistream, ContextEndsAWaitingNegotiation) {
  auto [a, b] = NewPipeConnPair();
  auto [ctx, cancel] = util::WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  // Nothing is ever written to the other end, so the read of the header waits until the 50 ms
  // timeout ends it.
  auto got = Negotiate(ctx, *b, ProtocolMatcher::Of({"/noise"}));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(util::Is(got.error(), util::ErrDeadlineExceeded)) << got.error().Message();
}

}  // namespace
}  // namespace lodestash::p2p
