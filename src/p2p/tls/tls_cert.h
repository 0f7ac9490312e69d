// The certificate of the libp2p TLS handshake. Each side presents one
// self-signed X.509 certificate made for a fresh P-256 key; the host's
// identity key rides in an extension (OID 1.3.6.1.4.1.53594.1.1):
//
//   SignedKey ::= SEQUENCE {
//     publicKey OCTET STRING,   -- the host's PublicKey protobuf
//     signature OCTET STRING    -- host key's signature over
//   }                           -- "libp2p-tls-handshake:" || SubjectPublicKeyInfo
//                               -- (DER) of the certificate's own key
//
// So the peer ID comes from the extension, and the signature binds it to the
// key that the TLS handshake proves possession of.
//
// A received certificate is accepted only when: it is the only one in the
// chain, valid now (NotBefore <= now <= NotAfter), correctly self-signed,
// carries exactly one such extension, whose signature verifies with the key it
// names, and has no critical extension that OpenSSL does not understand.
#pragma once

#include <chrono>
#include <ctime>
#include <optional>

#include <openssl/x509.h>

#include "p2p/core/keys.h"
#include "p2p/core/peer_id.h"
#include "p2p/tls/openssl_ptr.h"
#include "util/bytes.h"
#include "util/error.h"

namespace lodestash::p2p::tls {

inline constexpr const char* kSignedKeyOid = "1.3.6.1.4.1.53594.1.1";
inline constexpr std::string_view kSignaturePrefix = "libp2p-tls-handshake:";

// Every refusal of a peer's certificate is caused by this error.
inline const util::Error ErrBadCertificate = util::Error::New("invalid libp2p tls certificate");

// The decoded extension value.
struct SignedKey {
  Bytes publicKey;  // PublicKey protobuf
  Bytes signature;
};
// Strict DER: one SEQUENCE of exactly two OCTET STRINGs, definite minimal
// lengths, nothing after it. Bounded by `der` (nothing is allocated beyond a
// copy of the two strings).
util::Result<SignedKey> DecodeSignedKey(ByteView der);
Bytes EncodeSignedKey(const SignedKey& sk);

// A certificate with its private key.
struct Certificate {
  X509Ptr cert;
  PkeyPtr key;
};

// How a certificate is made. The defaults are the ones every host uses; the
// other fields let tests build the faulty certificates a hostile peer could
// send.
struct CertificateOptions {
  std::chrono::seconds notBefore = -std::chrono::hours(1);  // relative to now
  std::chrono::seconds notAfter = std::chrono::hours(24 * 365 * 100);
  bool extensionCritical = false;
  bool omitExtension = false;
  // Replaces the DER value of the extension.
  std::optional<Bytes> extensionValue;
  // Adds a critical extension with an OID nobody understands.
  bool unknownCriticalExtension = false;
  // Signs the certificate with another key than its own (a bad self-signature).
  bool badSelfSignature = false;
};

// A fresh P-256 key and its certificate carrying `identityKey`'s signed
// public key. `identityKey` is the 64-byte Ed25519 private key.
util::Result<Certificate> MakeCertificate(ByteView identityKey,
                                          const CertificateOptions& opts = {});

// What a verified certificate proves.
struct CertificateIdentity {
  PublicKey key;
  PeerId peer;
};
// Checks `cert` as described above at time `now`. Every refusal is caused by
// ErrBadCertificate, a host key of a type this host cannot verify (only
// Ed25519 can be) included.
util::Result<CertificateIdentity> VerifyCertificate(X509* cert, std::time_t now);
// The same for DER bytes (tests and fuzzing).
util::Result<CertificateIdentity> VerifyCertificateDer(ByteView der, std::time_t now);

// DER bytes of a certificate.
Bytes CertificateDer(X509* cert);

}  // namespace lodestash::p2p::tls
