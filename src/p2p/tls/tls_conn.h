// The libp2p TLS 1.3 security handshake ("/tls/1.0.0") and the secured
// connection it yields, on OpenSSL.
//
// Both sides present a self-signed certificate carrying their signed host key
// (tls_cert.h); the server demands the client's. The stream multiplexer is
// chosen by ALPN: the client offers its muxers followed by "libp2p", the
// server takes the first it supports in the client's order (and aborts the
// handshake when it supports none). When the result is a muxer, the
// multistream-select round for the muxer is skipped; "libp2p" means it runs
// inside the secured channel as usual. No session tickets, no resumption,
// no early data, no SNI.
//
//   auto id = TlsIdentity::New(identityKey);
//   auto sec = SecureTls(ctx, std::move(raw), **id, {.initiator = true, .expectedPeer = peer});
//   // sec->conn is a Conn; sec->remotePeer is proven; sec->muxer set when ALPN chose it.
//
// A client finishes its handshake before the server has checked the client's
// certificate: a refused client learns it from its first read.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "p2p/core/conn.h"
#include "p2p/core/keys.h"
#include "p2p/core/peer_id.h"
#include "p2p/tls/openssl_ptr.h"
#include "p2p/tls/tls_cert.h"
#include "util/context.h"
#include "util/error.h"
#include "util/thread_annotations.h"

namespace lodestash::p2p {

inline constexpr std::string_view kTlsProtocol = "/tls/1.0.0";
// The ALPN protocol that means "negotiate the muxer with multistream-select".
inline constexpr std::string_view kTlsAlpnLibp2p = "libp2p";

// A TLS handshake that failed in the protocol itself (see SecureTls).
inline const util::Error ErrTlsHandshake = util::Error::New("tls handshake failed");

struct TlsConfig {
  bool initiator = false;
  // When dialling a known peer, the identity the remote must prove.
  std::optional<PeerId> expectedPeer;
  // Muxers offered (client) or accepted (server) through ALPN, in preference order.
  std::vector<std::string> muxers = {std::string(kYamuxProtocol)};
};

class TlsConn;
struct TlsSecureResult {
  std::unique_ptr<TlsConn> conn;
  PeerId remotePeer;
  PublicKey remoteKey;
  std::optional<std::string> muxer;  // set when ALPN chose a muxer
};

struct TlsIdentityOptions {
  // How the certificate is made (tests build faulty ones).
  tls::CertificateOptions cert;
  // Tests only: send a second certificate after our own in the chain.
  bool extraCertificate = false;
};

// One host's certificate and OpenSSL context, made once and shared by all
// its TLS connections. Immutable after New; safe to use from any thread.
class TlsIdentity {
 public:
  // `identityKey` is the 64-byte Ed25519 host key.
  static util::Result<std::shared_ptr<const TlsIdentity>> New(ByteView identityKey,
                                                              const TlsIdentityOptions& opts = {});

 private:
  friend util::Result<TlsSecureResult> SecureTls(const util::Context&, ConnPtr, const TlsIdentity&,
                                                 TlsConfig);
  TlsIdentity() = default;
  tls::Certificate cert_;
  tls::X509Ptr extra_;
  tls::SslCtxPtr ctx_;
};

// Runs the handshake over `raw` within ctx and returns the secured channel.
// On failure `raw` is closed (after the alert that tells the peer why). A
// refused certificate is caused by tls::ErrBadCertificate, a wrong peer by
// ErrPeerIdMismatch, the end of ctx by its error, anything else by
// ErrTlsHandshake.
util::Result<TlsSecureResult> SecureTls(const util::Context& ctx, ConnPtr raw,
                                        const TlsIdentity& identity, TlsConfig cfg);

// The secured channel. Reads and writes may run on different threads at
// once (readers are serialised among themselves, and so are writers); Close
// may be called from any thread. Read fails with ErrEndOfStream when the
// peer ends cleanly (a close_notify, or the raw connection ending between
// records) and with ErrUnexpectedEof when it ends inside a record. Any
// protocol or authentication failure is fatal: the connection is closed.
//
// Memory: OpenSSL's own record buffers are released while idle; the channel
// keeps two 20 KiB buffers between OpenSSL and the socket and a 20 KiB read
// buffer; writes are encrypted in batches of at most 256 KiB.
class TlsConn final : public Conn {
 public:
  ~TlsConn() override;

  util::Result<size_t> Read(const util::Context& ctx, std::span<uint8_t> buf) override;
  util::Status Write(const util::Context& ctx, ByteView data) override;
  util::Result<bool> WaitReadable(const util::Context& ctx, util::Duration limit) override;
  // Sends close_notify when no write is under way (waiting at most a moment
  // for the socket), then closes the raw connection.
  void Close() override;
  std::string LocalAddr() const override { return raw_->LocalAddr(); }
  std::string RemoteAddr() const override { return raw_->RemoteAddr(); }

 private:
  friend util::Result<TlsSecureResult> SecureTls(const util::Context&, ConnPtr, const TlsIdentity&,
                                                 TlsConfig);
  TlsConn(ConnPtr raw, tls::SslPtr ssl, BIO* net);

  util::Status handshake(const util::Context& ctx);
  // Reads from the raw connection and hands the bytes to OpenSSL. At the
  // raw end: ErrEndOfStream between records, ErrUnexpectedEof inside one.
  util::Status feed(const util::Context& ctx) REQUIRES(readMu_);
  // Moves what OpenSSL wrote for the peer into out_ (sslMu_ held).
  void drainLocked() REQUIRES(sslMu_, writeMu_);
  // Writes out_ to the raw connection.
  util::Status sendOut(const util::Context& ctx) REQUIRES(writeMu_);
  // Sends what OpenSSL produced while reading (a key update answer, an
  // alert) unless a writer is busy, who then sends it.
  void flushFromReader(const util::Context& ctx);
  // Ends a write: sends anything still pending, then releases writeMu_
  // while sslMu_ is held, so output produced by a reader is never stranded.
  util::Status finishWrite(const util::Context& ctx, std::unique_lock<std::mutex>& writeLock);

  ConnPtr raw_;
  std::mutex sslMu_;  // taken after writeMu_ and readMu_, never held across I/O
  tls::SslPtr ssl_ GUARDED_BY(sslMu_);
  tls::BioPtr net_ GUARDED_BY(sslMu_);  // our end of the pair OpenSSL reads and writes

  std::mutex readMu_;
  std::unique_ptr<uint8_t[]> in_ GUARDED_BY(readMu_);
  std::optional<util::Error> readErr_ GUARDED_BY(readMu_);  // sticky

  std::mutex writeMu_;
  Bytes out_ GUARDED_BY(writeMu_);
  std::optional<util::Error> writeErr_ GUARDED_BY(writeMu_);  // sticky

  std::atomic<bool> closed_{false};
};

}  // namespace lodestash::p2p
