/*
 * Makes and checks self-signed X.509 certificates that bind a fresh P-256 key to a lasting Ed25519
 * identity. The making side signs a fixed prefix plus the encoded certificate key with the
 * identity key, and stores that signature and the identity's public key in an extension. The
 * checking side rebuilds the same message from the certificate it is given and tests the
 * signature, so both sides must encode the key and the message through the same helpers. The
 * extension's small DER structure is read and written by hand here, the rest by OpenSSL.
 */
#include "p2p/tls/tls_cert.h"

#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <string>

namespace lodestash::p2p::tls {
namespace {

constexpr uint8_t kTagSequence = 0x30;
constexpr uint8_t kTagOctetString = 0x04;
// An OID in an arc nobody assigns, for the unknown critical extension of tests.
constexpr const char* kUnknownOid = "1.3.6.1.4.1.53594.1.99";

// ErrBadCertificate becomes the cause, which sets a rejected certificate apart from local failures
// reported with Errorf.
template <class... Args>
util::Error Bad(fmt::format_string<Args...> f, Args&&... args) {
  return util::Error::WithCause(
      "invalid libp2p tls certificate: " + fmt::format(f, std::forward<Args>(args)...),
      ErrBadCertificate);
}

// Takes one DER element with tag `tag` from the front of `in`; returns its
// value. Only definite, minimally encoded lengths are accepted.
util::Result<ByteView> TakeElement(ByteView& in, uint8_t tag) {
  if (in.size() < 2 || in[0] != tag) return util::Error::New("unexpected DER element");
  size_t len = in[1];
  size_t header = 2;
  // Below 0x80 the byte is the length itself. Otherwise its low 7 bits count the big-endian length
  // bytes that follow: 82 01 2c gives n = 2, len = 300 and a 4-byte header.
  if (len >= 0x80) {
    size_t n = len & 0x7f;
    // 0x80 is the indefinite form, which DER forbids; 4 length bytes are
    // already far beyond any certificate.
    if (n == 0 || n > 4 || in.size() < 2 + n) return util::Error::New("bad DER length");
    if (in[2] == 0) return util::Error::New("non-minimal DER length");
    len = 0;
    for (size_t i = 0; i < n; ++i) len = len << 8 | in[2 + i];
    // Lengths under 128 must use the one-byte form, so 81 05 is refused although its length byte
    // is not zero.
    if (len < 0x80) return util::Error::New("non-minimal DER length");
    header += n;
  }
  // The header is known to fit, so this subtraction cannot wrap, while header + len could where
  // size_t has 32 bits.
  if (in.size() - header < len) return util::Error::New("DER element longer than its input");
  // The value is a view into the caller's buffer and lives no longer than it; `in` moves on only
  // after success.
  ByteView value = in.subspan(header, len);
  in = in.subspan(header + len);
  return value;
}

void PutElement(Bytes& out, uint8_t tag, ByteView value) {
  out.push_back(tag);
  size_t len = value.size();
  if (len < 0x80) {
    out.push_back(static_cast<uint8_t>(len));
  } else {
    // Picks the fewest length bytes, as TakeElement demands: 300 needs n = 2 and is written 82 01
    // 2c.
    uint8_t n = len <= 0xff ? 1 : len <= 0xffff ? 2 : len <= 0xffffff ? 3 : 4;
    out.push_back(0x80 | n);
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(len >> (8 * i)));
  }
  out.insert(out.end(), value.begin(), value.end());
}

util::Result<Bytes> SubjectPublicKeyInfo(EVP_PKEY* key) {
  // A null output only measures the encoding. The second call writes it and advances the pointer
  // it is given, hence the separate p.
  int n = i2d_PUBKEY(key, nullptr);
  if (n <= 0) return util::Errorf("tls: encode certificate key: {}", LastOpensslError());
  Bytes spki(static_cast<size_t>(n));
  uint8_t* p = spki.data();
  i2d_PUBKEY(key, &p);
  return spki;
}

Bytes SignedMessage(ByteView spki) {
  Bytes msg(kSignaturePrefix.begin(), kSignaturePrefix.end());
  msg.insert(msg.end(), spki.begin(), spki.end());
  return msg;
}

util::Status AddExtension(X509* cert, const char* oid, bool critical, ByteView value) {
  // The 1 restricts OpenSSL to dotted numeric OIDs, so names are not looked up.
  AsnObjPtr obj(OBJ_txt2obj(oid, 1));
  OctetPtr data(ASN1_OCTET_STRING_new());
  if (!obj || !data ||
      ASN1_OCTET_STRING_set(data.get(), value.data(), static_cast<int>(value.size())) != 1) {
    return util::Errorf("tls: build certificate extension: {}", LastOpensslError());
  }
  X509ExtPtr ext(X509_EXTENSION_create_by_OBJ(nullptr, obj.get(), critical ? 1 : 0, data.get()));
  // X509_add_ext appends a copy, so ext remains owned, and is freed, here.
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    return util::Errorf("tls: add certificate extension: {}", LastOpensslError());
  }
  return util::Ok();
}

}  // namespace

util::Result<SignedKey> DecodeSignedKey(ByteView der) {
  ByteView in = der;
  auto seq = TakeElement(in, kTagSequence);
  if (!seq) return util::Wrapf(seq.error(), "signed key");
  if (!in.empty()) return util::Error::New("signed key: data after the sequence");
  ByteView body = *seq;
  auto pub = TakeElement(body, kTagOctetString);
  if (!pub) return util::Wrapf(pub.error(), "signed key: public key");
  auto sig = TakeElement(body, kTagOctetString);
  if (!sig) return util::Wrapf(sig.error(), "signed key: signature");
  // Refusing leftovers here and after the sequence, along with minimal lengths, leaves one
  // accepted encoding for each pair of key and signature.
  if (!body.empty()) return util::Error::New("signed key: extra elements in the sequence");
  return SignedKey{Bytes(pub->begin(), pub->end()), Bytes(sig->begin(), sig->end())};
}

Bytes EncodeSignedKey(const SignedKey& sk) {
  Bytes body;
  PutElement(body, kTagOctetString, sk.publicKey);
  PutElement(body, kTagOctetString, sk.signature);
  Bytes out;
  PutElement(out, kTagSequence, body);
  return out;
}

util::Result<Certificate> MakeCertificate(ByteView identityKey, const CertificateOptions& opts) {
  if (identityKey.size() != 64) {
    return util::Error::New("tls: identity key must be a 64-byte Ed25519 key");
  }
  Certificate c;
  c.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!c.key) return util::Errorf("tls: generate certificate key: {}", LastOpensslError());
  LS_TRY(Bytes spki, SubjectPublicKeyInfo(c.key.get()));
  SignedKey sk{MarshalEd25519PublicKey(Ed25519PublicFromPrivate(identityKey)),
               Ed25519Sign(identityKey, SignedMessage(spki))};

  c.cert.reset(X509_new());
  X509* x = c.cert.get();
  uint64_t serial = 0;
  if (!x || RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1) {
    return util::Errorf("tls: new certificate: {}", LastOpensslError());
  }
  serial >>= 1;  // a positive INTEGER
  NamePtr name(X509_NAME_new());
  std::string serialText = std::to_string(serial);
  // The chain stops at the first failure, so name is tested before its first use. The validity
  // counts are taken as seconds from the current time: -3600 means an hour ago. Subject and issuer
  // share one name because the certificate is self-signed.
  bool ok = X509_set_version(x, X509_VERSION_3) == 1 &&
            ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), serial) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(x), opts.notBefore.count()) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(x), opts.notAfter.count()) != nullptr && name &&
            X509_NAME_add_entry_by_txt(name.get(), "serialNumber", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>(serialText.c_str()),
                                       -1, -1, 0) == 1 &&
            X509_set_subject_name(x, name.get()) == 1 && X509_set_issuer_name(x, name.get()) == 1 &&
            X509_set_pubkey(x, c.key.get()) == 1;
  if (!ok) return util::Errorf("tls: fill certificate: {}", LastOpensslError());
  // Extensions must be in place before X509_sign, whose signature covers them.
  if (!opts.omitExtension) {
    Bytes value = opts.extensionValue ? *opts.extensionValue : EncodeSignedKey(sk);
    LS_TRY_STATUS(AddExtension(x, kSignedKeyOid, opts.extensionCritical, value));
  }
  if (opts.unknownCriticalExtension) {
    const Bytes derNull{0x05, 0x00};
    LS_TRY_STATUS(AddExtension(x, kUnknownOid, true, derNull));
  }
  // Declared outside the branch because signer only borrows the key, which must live until
  // X509_sign returns.
  PkeyPtr other;
  EVP_PKEY* signer = c.key.get();
  if (opts.badSelfSignature) {
    other.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    signer = other.get();
  }
  // X509_sign returns the signature's size on success, so the test is for a positive result, not
  // for 1.
  if (!signer || X509_sign(x, signer, EVP_sha256()) <= 0) {
    return util::Errorf("tls: sign certificate: {}", LastOpensslError());
  }
  return c;
}

util::Result<CertificateIdentity> VerifyCertificate(X509* cert, std::time_t now) {
  if (!cert) return Bad("no certificate");
  // X509_cmp_time gives -1 for a time at or before now, 1 for a later one and 0 on error. A
  // notAfter equal to now therefore counts as expired, and a notBefore equal to now as valid.
  int notBefore = X509_cmp_time(X509_get0_notBefore(cert), &now);
  int notAfter = X509_cmp_time(X509_get0_notAfter(cert), &now);
  if (notBefore == 0 || notAfter == 0) return Bad("unreadable validity period");
  if (notBefore > 0) return Bad("not yet valid");
  if (notAfter < 0) return Bad("expired");
  EVP_PKEY* certKey = X509_get0_pubkey(cert);
  if (!certKey) {
    ERR_clear_error();
    return Bad("unreadable public key");
  }
  if (X509_verify(cert, certKey) != 1) {
    // An entry left in the thread's error queue could be taken for the outcome of a later SSL
    // call.
    ERR_clear_error();
    return Bad("self-signature does not verify");
  }

  AsnObjPtr ours(OBJ_txt2obj(kSignedKeyOid, 1));
  if (!ours) return util::Errorf("tls: {}", LastOpensslError());
  X509_EXTENSION* found = nullptr;
  int count = X509_get_ext_count(cert);
  // The walk goes on after a match to catch a second copy or a later unknown critical extension.
  // Ours is matched first, so it is accepted whether marked critical or not.
  for (int i = 0; i < count; ++i) {
    X509_EXTENSION* ext = X509_get_ext(cert, i);
    if (OBJ_cmp(X509_EXTENSION_get_object(ext), ours.get()) == 0) {
      if (found) return Bad("signed key extension appears twice");
      found = ext;
    } else if (X509_EXTENSION_get_critical(ext) && !X509_supported_extension(ext)) {
      return Bad("unknown critical extension");
    }
  }
  if (!found) return Bad("no signed key extension");
  const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(found);
  auto sk = DecodeSignedKey(
      ByteView(ASN1_STRING_get0_data(value), static_cast<size_t>(ASN1_STRING_length(value))));
  if (!sk) return Bad("{}", sk.error().Message());
  auto key = UnmarshalPublicKey(sk->publicKey);
  if (!key) return Bad("{}", key.error().Message());
  if (key->type != KeyType::Ed25519) {
    return Bad("host key of type {} cannot be verified", static_cast<int>(key->type));
  }
  auto spki = SubjectPublicKeyInfo(certKey);
  if (!spki) return Bad("{}", spki.error().Message());
  // The message comes from this certificate's own key, so an extension copied from a certificate
  // with a different key fails here.
  if (!key->Verify(SignedMessage(*spki), sk->signature)) {
    return Bad("host key signature does not verify");
  }
  CertificateIdentity id;
  // The peer ID must be derived before the key is moved from.
  id.peer = PeerId::FromPublicKey(*key);
  id.key = std::move(*key);
  return id;
}

util::Result<CertificateIdentity> VerifyCertificateDer(ByteView der, std::time_t now) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) {
    ERR_clear_error();
    return Bad("not a DER certificate");
  }
  // d2i_X509 leaves p just past what it parsed, so any other position than the end means trailing
  // bytes.
  if (p != der.data() + der.size()) return Bad("data after the certificate");
  return VerifyCertificate(cert.get(), now);
}

// Measures first, then writes, as SubjectPublicKeyInfo does, but reports an encoding failure as
// empty bytes.
Bytes CertificateDer(X509* cert) {
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) return {};
  Bytes der(static_cast<size_t>(n));
  uint8_t* p = der.data();
  i2d_X509(cert, &p);
  return der;
}

}  // namespace lodestash::p2p::tls
