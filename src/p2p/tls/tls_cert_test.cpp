/*
 * Tests how libp2p certificates are made, encoded and checked. Known certificates come from a
 * vector file; the others are made on the spot by MakeCertificate from fixed host keys, with
 * CertificateOptions bending one property at a time. In the table of faulty certificates a refusal
 * is judged by its cause, ErrBadCertificate, and by a fragment of its message, so a refusal for
 * the wrong reason fails too.
 */
#include "p2p/tls/tls_cert.h"

#include <gtest/gtest.h>

#include "p2p/testing/test_vectors.h"

namespace lodestash::p2p::tls {
namespace {

using namespace std::chrono_literals;

// The seed is 32 equal bytes, so Key(1) and Key(2) are two different hosts that stay the same from
// run to run.
Bytes Key(uint8_t fill) { return Ed25519PrivateFromSeed(Bytes(32, fill)); }
PeerId IdOf(const Bytes& key) { return PeerId::FromEd25519(Ed25519PublicFromPrivate(key)); }
std::time_t Now() { return std::time(nullptr); }

TEST(TlsCertificate, KnownCertificates) {
  testing::Vectors v("tls_cert_vectors.txt");
  ASSERT_TRUE(v.Loaded());
  auto ok = VerifyCertificateDer(v.Hex("ed25519_cert"), Now());
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->peer.ToString(), v.Text("ed25519_peer"));
  EXPECT_EQ(ok->key.type, KeyType::Ed25519);

  // Host keys this host cannot verify, and a signature that does not match.
  for (const char* name : {"ecdsa_cert", "secp256k1_cert", "mismatched_cert"}) {
    auto bad = VerifyCertificateDer(v.Hex(name), Now());
    ASSERT_FALSE(bad.ok()) << name;
    EXPECT_TRUE(util::Is(bad.error(), ErrBadCertificate)) << bad.error().Message();
  }
}

TEST(TlsCertificate, OwnCertificateProvesTheHostKeyForItsValidity) {
  Bytes key = Key(1);
  auto c = MakeCertificate(key);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  Bytes der = CertificateDer(c->cert.get());
  // Default validity runs from one hour before now to 100 years of 365 days after it, so 50 years
  // ahead must still pass.
  for (std::time_t at : {Now(), Now() + 50L * 365 * 86400}) {
    auto id = VerifyCertificateDer(der, at);
    ASSERT_TRUE(id.ok()) << id.error().Message();
    EXPECT_EQ(id->peer, IdOf(key));
  }
  // Two hours back lies before the default start of one hour back.
  auto early = VerifyCertificateDer(der, Now() - 2 * 3600);
  ASSERT_FALSE(early.ok());
  EXPECT_NE(early.error().Message().find("not yet valid"), std::string::npos);

  // Trailing bytes or a cut are refused.
  Bytes longer = der;
  longer.push_back(0);
  EXPECT_FALSE(VerifyCertificateDer(longer, Now()).ok());
  EXPECT_FALSE(VerifyCertificateDer(ByteView(der).first(der.size() - 1), Now()).ok());
}

TEST(TlsCertificate, FaultyCertificatesAreRefused) {
  Bytes key = Key(1);
  // A signed key naming another host key than the one that signed.
  Bytes otherPub = MarshalEd25519PublicKey(Ed25519PublicFromPrivate(Key(2)));
  // Well-formed DER whose signature bytes were not made by the named host's key, so it takes the
  // signature check to catch it.
  Bytes forged = EncodeSignedKey({otherPub, Bytes(64, 0x5a)});
  struct Case {
    const char* name;
    CertificateOptions opts;
    const char* reason;  // empty: accepted
  };
  // Starts from the defaults and applies the setter, so a table entry shows only what it bends.
  auto with = [](auto f) {
    CertificateOptions o;
    f(o);
    return o;
  };
  const Case cases[] = {
      {"critical extension", with([](auto& o) { o.extensionCritical = true; }), ""},
      {"expired", with([](auto& o) { o.notBefore = -2h, o.notAfter = -1h; }), "expired"},
      {"not yet valid", with([](auto& o) { o.notBefore = 1h, o.notAfter = 2h; }), "not yet valid"},
      {"no extension", with([](auto& o) { o.omitExtension = true; }), "no signed key extension"},
      {"unknown critical", with([](auto& o) { o.unknownCriticalExtension = true; }),
       "unknown critical extension"},
      {"bad self-signature", with([](auto& o) { o.badSelfSignature = true; }), "self-signature"},
      {"garbage extension", with([](auto& o) {
         // The sequence announces 3 bytes but 2 follow, and its string announces 1 byte that is
         // not there.
         o.extensionValue = Bytes{0x30, 0x03, 0x04, 0x01};
       }),
       "signed key"},
      {"forged host key", with([&](auto& o) { o.extensionValue = forged; }), "does not verify"},
      {"bad host key", with([](auto& o) {
         // Encodes to 30 06 04 02 01 02 04 00, which is well-formed DER, so the refusal has to
         // come from the key bytes 01 02.
         o.extensionValue = EncodeSignedKey({Bytes{1, 2}, {}});
       }),
       "public key"},
  };
  for (const auto& c : cases) {
    auto cert = MakeCertificate(key, c.opts);
    ASSERT_TRUE(cert.ok()) << c.name << ": " << cert.error().Message();
    auto id = VerifyCertificate(cert->cert.get(), Now());
    if (*c.reason == 0) {
      ASSERT_TRUE(id.ok()) << c.name << ": " << id.error().Message();
      EXPECT_EQ(id->peer, IdOf(key));
      continue;
    }
    ASSERT_FALSE(id.ok()) << c.name;
    EXPECT_TRUE(util::Is(id.error(), ErrBadCertificate)) << c.name;
    EXPECT_NE(id.error().Message().find(c.reason), std::string::npos)
        << c.name << ": " << id.error().Message();
  }
}

TEST(TlsCertificate, SignedKeyDecodingIsStrictDer) {
  // 300 takes two length bytes (82 01 2c), and so does the whole, 4 + 300 + 2 + 64 = 370 (82 01
  // 72), while 64 fits the one-byte form.
  SignedKey big{Bytes(300, 7), Bytes(64, 9)};  // long-form lengths
  auto back = DecodeSignedKey(EncodeSignedKey(big));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->publicKey, big.publicKey);
  EXPECT_EQ(back->signature, big.signature);

  // Compare the entries with 30 04 04 00 04 00, a sequence of two empty strings. In the
  // non-minimal one, 81 04 spells the right length in two bytes where one would do; in the one
  // past the end, the first string claims 5 bytes with 2 left.
  const std::pair<const char*, Bytes> bad[] = {
      {"empty", {}},
      {"not a sequence", {0x31, 0x04, 0x04, 0x00, 0x04, 0x00}},
      {"one string", {0x30, 0x02, 0x04, 0x00}},
      {"three strings", {0x30, 0x06, 0x04, 0x00, 0x04, 0x00, 0x04, 0x00}},
      {"bit strings", {0x30, 0x04, 0x03, 0x00, 0x03, 0x00}},
      {"trailing byte", {0x30, 0x04, 0x04, 0x00, 0x04, 0x00, 0x00}},
      {"indefinite length", {0x30, 0x80, 0x04, 0x00, 0x04, 0x00, 0x00, 0x00}},
      {"non-minimal length", {0x30, 0x81, 0x04, 0x04, 0x00, 0x04, 0x00}},
      {"leading zero length", {0x30, 0x82, 0x00, 0x04, 0x04, 0x00, 0x04, 0x00}},
      {"length past the end", {0x30, 0x04, 0x04, 0x05, 0x04, 0x00}},
      {"huge length", {0x30, 0x84, 0xff, 0xff, 0xff, 0xff}},
  };
  for (const auto& [name, der] : bad) EXPECT_FALSE(DecodeSignedKey(der).ok()) << name;
}

}  // namespace
}  // namespace lodestash::p2p::tls
