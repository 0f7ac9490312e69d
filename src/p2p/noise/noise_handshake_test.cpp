/*
 * Replays the handshake with fixed keys and compares messages, hashes, chaining keys and the first
 * transport frames with recorded values, then feeds the same state machines damaged, forged and
 * misordered input. The fixture loads the vectors and builds one configuration per role. With
 * fixed X25519 keys and deterministic Ed25519 signatures, every run produces the same bytes, which
 * makes exact comparison possible. The failure tests start from a genuine exchange and change one
 * thing, so that a refusal points at the check under test.
 */
#include "p2p/noise/noise_handshake.h"

#include <gtest/gtest.h>

#include "p2p/testing/test_vectors.h"
#include "util/hex.h"

namespace lodestash::p2p {
namespace {

using util::HexEncode;

class NoiseVectorTest : public ::testing::Test {
 protected:
  testing::Vectors v{"noise_xx_vector.txt"};
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on missing
  // vectors.
  void SetUp() override { ASSERT_TRUE(v.Loaded()); }

  // Leaves muxers at the default, so both roles offer yamux unless a test overrides the list.
  NoiseConfig Config(bool initiator) {
    std::string side = initiator ? "initiator" : "responder";
    NoiseConfig cfg;
    cfg.initiator = initiator;
    cfg.identityKey = Ed25519PrivateFromSeed(v.Hex(side + ".identity_seed"));
    cfg.staticKey = *noise::KeypairFromPrivate(v.Hex(side + ".static"));
    cfg.ephemeralKey = *noise::KeypairFromPrivate(v.Hex(side + ".ephemeral"));
    return cfg;
  }
  // Decrypts one transport frame from the wire form.
  Bytes Open(noise::CipherState& cs, const Bytes& wire) {
    // Skips the two-byte length prefix and uses empty associated data, as Seal does. Each success
    // advances the cipher's counter, so frames must be opened in the order they were sealed.
    Bytes plain;
    EXPECT_TRUE(cs.DecryptTo({}, ByteView(wire).subspan(2), plain).ok());
    return plain;
  }
  Bytes Seal(noise::CipherState& cs, const Bytes& plain) {
    // The prefix counts the 16-byte tag: 5 bytes of plaintext give 21, written big-endian as 00
    // 15. EncryptTo then appends behind the prefix.
    size_t len = plain.size() + 16;
    Bytes out{static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
    EXPECT_TRUE(cs.EncryptTo({}, plain, out).ok());
    return out;
  }
};

TEST_F(NoiseVectorTest, PrimitivesMatch) {
  for (const char* side : {"initiator.static", "initiator.ephemeral", "responder.static",
                           "responder.ephemeral"}) {
    auto kp = noise::KeypairFromPrivate(v.Hex(side));
    ASSERT_TRUE(kp.ok());
    EXPECT_EQ(HexEncode(kp->pub), v.Text(std::string(side) + "_pub")) << side;
  }
  // ee is computed from the initiator's side; es and se below are each computed by the end that
  // holds the static key.
  EXPECT_EQ(HexEncode(*noise::Dh(v.Hex("initiator.ephemeral"), v.Hex("responder.ephemeral_pub"))),
            v.Text("dh.ee"));
  EXPECT_EQ(HexEncode(*noise::Dh(v.Hex("responder.static"), v.Hex("initiator.ephemeral_pub"))),
            v.Text("dh.es"));
  EXPECT_EQ(HexEncode(*noise::Dh(v.Hex("initiator.static"), v.Hex("responder.ephemeral_pub"))),
            v.Text("dh.se"));
  // A low-order peer key (all zero) gives the zero secret and is refused.
  EXPECT_FALSE(noise::Dh(v.Hex("initiator.static"), Bytes(32, 0)).ok());
}

TEST_F(NoiseVectorTest, BothRolesReproduceTheTranscript) {
  auto ini = NoiseHandshake::New(Config(true));
  auto res = NoiseHandshake::New(Config(false));
  ASSERT_TRUE(ini.ok() && res.ok());
  // Checks the starting state alone: the protocol name and the empty prologue. The later
  // checkpoints after each message narrow down where a transcript first goes wrong.
  EXPECT_EQ(HexEncode(ini->HandshakeHash()), v.Text("h.prologue"));

  auto m1 = ini->WriteMessage1();
  ASSERT_TRUE(m1.ok());
  EXPECT_EQ(HexEncode(*m1), v.Text("msg1"));
  EXPECT_EQ(HexEncode(ini->HandshakeHash()), v.Text("h.msg1"));
  ASSERT_TRUE(res->ReadMessage1(*m1).ok());

  auto m2 = res->WriteMessage2();
  ASSERT_TRUE(m2.ok());
  EXPECT_EQ(HexEncode(*m2), v.Text("msg2"));
  EXPECT_EQ(HexEncode(res->HandshakeHash()), v.Text("h.msg2"));
  // WriteMessage2 mixes in ee and es in one call, so only the chaining key after es can be
  // observed from outside.
  EXPECT_EQ(HexEncode(res->ChainingKey()), v.Text("ck.es"));
  auto r2 = ini->ReadMessage2(*m2);
  ASSERT_TRUE(r2.ok()) << r2.error().Message();
  EXPECT_EQ(HexEncode(ini->HandshakeHash()), v.Text("h.msg2"));

  auto m3 = ini->WriteMessage3();
  ASSERT_TRUE(m3.ok());
  EXPECT_EQ(HexEncode(*m3), v.Text("msg3"));
  EXPECT_EQ(HexEncode(ini->ChainingKey()), v.Text("ck.se"));
  auto r3 = res->ReadMessage3(*m3);
  ASSERT_TRUE(r3.ok()) << r3.error().Message();
  ASSERT_TRUE(ini->Complete() && res->Complete());

  auto a = ini->Finish();
  auto b = res->Finish();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(HexEncode(a->handshakeHash), v.Text("h.final"));
  EXPECT_EQ(HexEncode(b->handshakeHash), v.Text("h.final"));
  // Each side must report the other's identity: the initiator learns the responder's, derived here
  // from the responder's seed.
  EXPECT_EQ(a->remotePeer, PeerId::FromEd25519(Ed25519PublicFromPrivate(Config(false).identityKey)));
  EXPECT_EQ(b->remotePeer.ToString(), "12D3KooWA4Xop1JaT3MHxwYMkCepYsv4iPVopMXwCz5iHYdBfeSB");
  EXPECT_EQ(a->muxer, "/yamux/1.0.0");
  EXPECT_EQ(b->muxer, "/yamux/1.0.0");

  // The first transport frames in each direction.
  EXPECT_EQ(HexEncode(Seal(a->send, v.Hex("transport.i2r_plain"))), v.Text("transport.i2r_wire"));
  // Opens the recorded frame rather than Seal's output, so sealing and opening are checked
  // independently. Using a->send with b->recv also shows that the two transport keys are assigned
  // crosswise.
  EXPECT_EQ(Open(b->recv, v.Hex("transport.i2r_wire")), v.Hex("transport.i2r_plain"));
  EXPECT_EQ(HexEncode(Seal(b->send, v.Hex("transport.r2i_plain"))), v.Text("transport.r2i_wire"));
  EXPECT_EQ(Open(a->recv, v.Hex("transport.r2i_wire")), v.Hex("transport.r2i_plain"));
}

TEST_F(NoiseVectorTest, PayloadsDecodeToTheVectorFields) {
  auto p = DecodeNoisePayload(v.Hex("payload2"));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(PeerId::FromPublicKeyProto(p->identityKey).ToString(),
            "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq");
  EXPECT_EQ(p->streamMuxers, std::vector<std::string>{"/yamux/1.0.0"});
  // Encoding the decoded fields must give back the recorded bytes exactly, so a change in what the
  // encoder writes is caught here.
  EXPECT_EQ(EncodeNoisePayload(*p), v.Hex("payload2"));
  // These must fail in the protobuf parser, since DecodeNoisePayload has no other error path; a
  // missing or bad key is left to CheckRemotePayload.
  for (const char* bad : {"0a", "0aff", "2203120a", "ffffffff"}) {
    EXPECT_FALSE(DecodeNoisePayload(*util::HexDecode(bad)).ok()) << bad;
  }
}

TEST_F(NoiseVectorTest, RejectsTamperedHandshakeMessages) {
  struct Case {
    const char* name;
    int message;  // 2 or 3
    std::function<void(Bytes&)> alter;
  };
  // In message 2 the ephemeral key fills bytes 0 to 31 and the static key with its tag 32 to 79,
  // so byte 40 hits the static key. In message 3 the static part ends at byte 47, so byte 70 lies
  // in the payload. 100 bytes pass the 96-byte minimum of message 2 and must fail on a tag, while
  // 60 bytes fall below the 64-byte minimum of message 3.
  const std::vector<Case> cases = {
      {"flipped byte in the encrypted static key", 2, [](Bytes& m) { m[40] ^= 1; }},
      {"flipped tag of the payload", 2, [](Bytes& m) { m.back() ^= 1; }},
      {"message 2 truncated", 2, [](Bytes& m) { m.resize(100); }},
      {"message 2 with a byte appended", 2, [](Bytes& m) { m.push_back(0); }},
      {"message 3 truncated", 3, [](Bytes& m) { m.resize(60); }},
      {"flipped byte in message 3", 3, [](Bytes& m) { m[70] ^= 1; }},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh pair, because a failed read can leave the hash and keys partly
    // advanced.
    auto ini = NoiseHandshake::New(Config(true));
    auto res = NoiseHandshake::New(Config(false));
    ASSERT_TRUE(res->ReadMessage1(*ini->WriteMessage1()).ok());
    Bytes m2 = *res->WriteMessage2();
    if (c.message == 2) {
      c.alter(m2);
      EXPECT_FALSE(ini->ReadMessage2(m2).ok()) << c.name;
      continue;
    }
    ASSERT_TRUE(ini->ReadMessage2(m2).ok()) << c.name;
    Bytes m3 = *ini->WriteMessage3();
    c.alter(m3);
    EXPECT_FALSE(res->ReadMessage3(m3).ok()) << c.name;
    // Reaching Done here would let Finish hand out transport ciphers for a peer that was never
    // verified.
    EXPECT_FALSE(res->Complete()) << c.name;
  }
}

TEST_F(NoiseVectorTest, ChecksTheExpectedPeer) {
  PeerId a = *PeerId::Parse("12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq");
  PeerId b = *PeerId::Parse("12D3KooWA4Xop1JaT3MHxwYMkCepYsv4iPVopMXwCz5iHYdBfeSB");
  NoiseConfig good = Config(true);
  good.expectedPeer = a;  // the responder really is A
  auto ini = NoiseHandshake::New(good);
  auto res = NoiseHandshake::New(Config(false));
  ASSERT_TRUE(res->ReadMessage1(*ini->WriteMessage1()).ok());
  EXPECT_TRUE(ini->ReadMessage2(*res->WriteMessage2()).ok());

  // A different identity fails, naming both and recognisable.
  NoiseConfig ic = Config(true);
  ic.expectedPeer = b;
  ini = NoiseHandshake::New(ic);
  res = NoiseHandshake::New(Config(false));
  ASSERT_TRUE(res->ReadMessage1(*ini->WriteMessage1()).ok());
  auto err = ini->ReadMessage2(*res->WriteMessage2());
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(util::Is(err.error(), ErrPeerIdMismatch)) << err.error().Message();
  // b is the identity the caller asked for, not the one the responder presented.
  EXPECT_NE(err.error().Message().find(b.ToString()), std::string::npos);
}

TEST_F(NoiseVectorTest, RejectsBadIdentityProofs) {
  // A responder whose payload is signed over the wrong static key, or by a
  // key other than the one it presents, or carries a non-Ed25519 key.
  struct Case {
    const char* name;
    // Takes the responder's genuine payload and returns it with one field changed.
    std::function<NoisePayload(const NoisePayload&)> forge;
  };
  Bytes otherKey = Ed25519PrivateFromSeed(Bytes(32, 9));
  const std::vector<Case> cases = {
      {"signature over another static key",
       [&](const NoisePayload& p) {
         NoisePayload q = p;
         Bytes msg = ToBytes(kNoiseSignaturePrefix);
         // The right identity signs correctly, but over 32 filler bytes in place of its static
         // key, so only the binding to this handshake is wrong.
         msg.resize(msg.size() + 32, 0x55);
         q.identitySig = Ed25519Sign(Config(false).identityKey, msg);
         return q;
       }},
      {"signature by a different key",
       [&](const NoisePayload& p) {
         NoisePayload q = p;
         // The signature stays the responder's own, so it cannot verify under the key now
         // presented.
         q.identityKey = MarshalEd25519PublicKey(Ed25519PublicFromPrivate(otherKey));
         return q;
       }},
      {"secp256k1 identity",
       [&](const NoisePayload& p) {
         NoisePayload q = p;
         // Must be refused before the signature is looked at, since CheckRemotePayload lets only
         // Ed25519 keys get that far.
         q.identityKey = *util::HexDecode(
             "08021221037777e994e452c21604f91de093ce415f5432f701dd8cd1a7a6fea0e630bfca99");
         return q;
       }},
      {"missing identity key",
       [&](const NoisePayload& p) {
         NoisePayload q = p;
         q.identityKey.clear();
         return q;
       }},
  };
  for (const auto& c : cases) {
    auto ini = NoiseHandshake::New(Config(true));
    NoiseConfig rc = Config(false);
    // payloadForTest replaces the payload before encryption, so all tags are valid and the refusal
    // has to come from CheckRemotePayload.
    rc.payloadForTest = EncodeNoisePayload(c.forge(*DecodeNoisePayload(v.Hex("payload2"))));
    auto forger = NoiseHandshake::New(rc);
    ASSERT_TRUE(forger->ReadMessage1(*ini->WriteMessage1()).ok());
    auto fm2 = forger->WriteMessage2();
    ASSERT_TRUE(fm2.ok());
    auto r = ini->ReadMessage2(*fm2);
    EXPECT_FALSE(r.ok()) << c.name;
  }
}

TEST_F(NoiseVectorTest, MuxerChoice) {
  struct Case {
    std::vector<std::string> ini, res;
    std::optional<std::string> want;
  };
  // With one list empty, or two lists that share nothing, no muxer is chosen. In the fourth case
  // both share two entries in opposite order, and the initiator's first choice, mplex, wins.
  for (const Case& c : {Case{{"/yamux/1.0.0"}, {"/yamux/1.0.0"}, "/yamux/1.0.0"},
                        Case{{"/yamux/1.0.0"}, {}, std::nullopt},
                        Case{{}, {"/yamux/1.0.0"}, std::nullopt},
                        Case{{"/mplex/6.7.0", "/yamux/1.0.0"}, {"/yamux/1.0.0", "/mplex/6.7.0"}, "/mplex/6.7.0"},
                        Case{{"/mplex/6.7.0"}, {"/yamux/1.0.0"}, std::nullopt}}) {
    NoiseConfig ic = Config(true), rc = Config(false);
    ic.muxers = c.ini;
    rc.muxers = c.res;
    auto ini = NoiseHandshake::New(ic);
    auto res = NoiseHandshake::New(rc);
    ASSERT_TRUE(res->ReadMessage1(*ini->WriteMessage1()).ok());
    ASSERT_TRUE(ini->ReadMessage2(*res->WriteMessage2()).ok());
    ASSERT_TRUE(res->ReadMessage3(*ini->WriteMessage3()).ok());
    // The two ends choose separately, without another message, so both results are compared.
    EXPECT_EQ(ini->Finish()->muxer, c.want);
    EXPECT_EQ(res->Finish()->muxer, c.want);
  }
}

TEST_F(NoiseVectorTest, MessagesOutOfOrderAreRefused) {
  auto ini = NoiseHandshake::New(Config(true));
  // A new initiator is still at Msg1, so the role fits but the step does not.
  EXPECT_FALSE(ini->WriteMessage3().ok());
  // Here the step and the length of 32 are right, so only the role check can refuse it.
  EXPECT_FALSE(ini->ReadMessage1(Bytes(32)).ok());
  auto res = NoiseHandshake::New(Config(false));
  EXPECT_FALSE(res->WriteMessage2().ok());
  EXPECT_FALSE(res->ReadMessage1(Bytes(31)).ok());  // shorter than a key
  EXPECT_FALSE(res->Finish().ok());
}

}  // namespace
}  // namespace lodestash::p2p
