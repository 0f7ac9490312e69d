/*
 * Runs TLS 1.3 over a Conn while keeping OpenSSL off the socket: OpenSSL talks to one end of an
 * in-memory BIO pair, and this code carries bytes between the other end and the raw connection.
 * Input passes through feed into the pair and comes out of SSL_read_ex; output is drained into
 * out_ and sent by sendOut. TlsIdentity::New prepares the shared context and its callbacks, and
 * SecureTls drives the handshake and hands over a TlsConn. Locks are taken in the order readMu_,
 * writeMu_, sslMu_, and sslMu_ is released before raw reads and writes, so one blocked direction
 * does not stop the other.
 */
#include "p2p/tls/tls_conn.h"

#include <openssl/x509_vfy.h>

#include <algorithm>
#include <ctime>

namespace lodestash::p2p {
namespace {

using namespace std::chrono_literals;

// Each side of the BIO pair between OpenSSL and the socket holds at most
// this much: a whole record (16 KiB of data plus header and tag) fits.
constexpr size_t kBioSize = 20 * 1024;
// A write is encrypted and sent in batches of at most this many bytes.
constexpr size_t kWriteBatch = 256 * 1024;
// How long Close waits for the socket to take the close_notify alert.
constexpr util::Duration kCloseNotifyWait = 100ms;

// What the handshake callbacks see through the SSL object's app data.
struct HandshakeState {
  const TlsConfig* cfg = nullptr;
  std::optional<tls::CertificateIdentity> remote;
  std::optional<util::Error> refusal;  // why the peer's certificate was refused
};

// Null when there is no SSL object or SecureTls has cleared the app data; both callbacks then
// refuse.
HandshakeState* StateOf(SSL* ssl) {
  return ssl ? static_cast<HandshakeState*>(SSL_get_app_data(ssl)) : nullptr;
}

// Replaces OpenSSL's chain verification (a self-signed certificate has no
// chain to a trusted root): the peer's certificate is checked as libp2p
// demands, and a refusal aborts the handshake with an alert.
int VerifyPeer(X509_STORE_CTX* store, void*) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  HandshakeState* st = StateOf(ssl);
  if (!st) return 0;
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(store);
  // The untrusted list includes the peer's own certificate, so a count of 1 means nothing was sent
  // beside it.
  if (!chain || sk_X509_num(chain) != 1) {
    st->refusal = util::Error::WithCause(
        "invalid libp2p tls certificate: the chain must hold exactly one certificate",
        tls::ErrBadCertificate);
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_CHAIN_TOO_LONG);
    return 0;
  }
  auto id = tls::VerifyCertificate(X509_STORE_CTX_get0_cert(store), std::time(nullptr));
  if (!id) {
    // OpenSSL carries only an error number, so the full error is kept here for SecureTls to
    // return.
    st->refusal = id.error();
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  // Comes after VerifyCertificate because the peer ID means something only once the extension's
  // signature has been checked.
  if (st->cfg->expectedPeer && !(id->peer == *st->cfg->expectedPeer)) {
    st->refusal = util::Error::WithCause(
        fmt::format("peer id mismatch: expected {}, the certificate proves {}",
                    *st->cfg->expectedPeer, id->peer),
        ErrPeerIdMismatch);
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  st->remote = std::move(*id);
  return 1;
}

// Server: the first protocol of the client's list that we support.
int SelectAlpn(SSL* ssl, const unsigned char** out, unsigned char* outLen, const unsigned char* in,
               unsigned int inLen, void*) {
  HandshakeState* st = StateOf(ssl);
  if (!st) return SSL_TLSEXT_ERR_ALERT_FATAL;
  for (unsigned int i = 0; i < inLen;) {
    unsigned int len = in[i];
    // An entry is a length byte followed by the name. For 06 "libp2p" at i = 0 the end is 0 + 1 +
    // 6 = 7, which must not pass inLen. An empty or overlong entry ends the search and so refuses
    // the handshake.
    if (len == 0 || i + 1 + len > inLen) break;
    std::string_view proto(reinterpret_cast<const char*>(in + i + 1), len);
    bool ours = proto == kTlsAlpnLibp2p || std::find(st->cfg->muxers.begin(), st->cfg->muxers.end(),
                                                     proto) != st->cfg->muxers.end();
    if (ours) {
      *out = in + i + 1;
      *outLen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// Callers can test for ErrTlsHandshake with util::Is while the text keeps the detail.
util::Error Handshake(std::string text) {
  return util::Error::WithCause("tls handshake: " + text, ErrTlsHandshake);
}

}  // namespace

util::Result<std::shared_ptr<const TlsIdentity>> TlsIdentity::New(ByteView identityKey,
                                                                  const TlsIdentityOptions& opts) {
  std::shared_ptr<TlsIdentity> id(new TlsIdentity());
  LS_TRY(id->cert_, tls::MakeCertificate(identityKey, opts.cert));
  id->ctx_.reset(SSL_CTX_new(TLS_method()));
  SSL_CTX* c = id->ctx_.get();
  // The chain stops at the first call that fails, so a null context never reaches the setters.
  bool ok = c && SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION) == 1 &&
            SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) == 1 &&
            SSL_CTX_use_certificate(c, id->cert_.cert.get()) == 1 &&
            SSL_CTX_use_PrivateKey(c, id->cert_.key.get()) == 1 &&
            SSL_CTX_check_private_key(c) == 1 && SSL_CTX_set_num_tickets(c, 0) == 1;
  if (ok && opts.extraCertificate) {
    auto extra = tls::MakeCertificate(identityKey);
    if (!extra) return extra.error();
    id->extra_ = std::move(extra->cert);
    // add_extra_chain_cert takes ownership on success.
    X509_up_ref(id->extra_.get());
    ok = SSL_CTX_add_extra_chain_cert(c, id->extra_.get()) == 1;
  }
  if (!ok) return util::Errorf("tls: set up context: {}", tls::LastOpensslError());
  SSL_CTX_set_options(c, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  // Partial writes let SSL_write_ex return after a finished record, so Write can drain the pair
  // before the next one.
  SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                          SSL_MODE_RELEASE_BUFFERS);
  // Both roles demand and check the peer's certificate.
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // Takes the place of the whole chain check, which is why the verify callback above is null.
  SSL_CTX_set_cert_verify_callback(c, VerifyPeer, nullptr);
  SSL_CTX_set_alpn_select_cb(c, SelectAlpn, nullptr);
  return std::shared_ptr<const TlsIdentity>(std::move(id));
}

util::Result<TlsSecureResult> SecureTls(const util::Context& ctx, ConnPtr raw,
                                        const TlsIdentity& identity, TlsConfig cfg) {
  tls::SslPtr ssl(SSL_new(identity.ctx_.get()));
  BIO* internal = nullptr;
  BIO* net = nullptr;
  if (!ssl || BIO_new_bio_pair(&internal, kBioSize, &net, kBioSize) != 1) {
    raw->Close();
    return Handshake("set up: " + tls::LastOpensslError());
  }
  // From here ssl owns internal, which serves both directions. net stays ours until the TlsConn
  // below takes it, hence the BIO_free on the error path in between.
  SSL_set_bio(ssl.get(), internal, internal);
  HandshakeState state;
  state.cfg = &cfg;
  SSL_set_app_data(ssl.get(), &state);
  if (cfg.initiator) {
    Bytes alpn;
    for (const auto& m : cfg.muxers) {
      // A name's length travels in one byte, so names of 0 or more than 255 bytes cannot be
      // offered. With /yamux/1.0.0 alone the list is 12, its 12 bytes, 6 and libp2p: 20 bytes.
      if (m.empty() || m.size() > 255) continue;
      alpn.push_back(static_cast<uint8_t>(m.size()));
      alpn.insert(alpn.end(), m.begin(), m.end());
    }
    alpn.push_back(static_cast<uint8_t>(kTlsAlpnLibp2p.size()));
    alpn.insert(alpn.end(), kTlsAlpnLibp2p.begin(), kTlsAlpnLibp2p.end());
    // 0 is success here.
    if (SSL_set_alpn_protos(ssl.get(), alpn.data(), static_cast<unsigned>(alpn.size())) != 0) {
      raw->Close();
      BIO_free(net);
      return Handshake("set up: " + tls::LastOpensslError());
    }
    SSL_set_connect_state(ssl.get());
  } else {
    SSL_set_accept_state(ssl.get());
  }
  // Taken before the move; it stays valid as long as conn owns the SSL object.
  SSL* handle = ssl.get();
  std::unique_ptr<TlsConn> conn(new TlsConn(std::move(raw), std::move(ssl), net));

  auto st = conn->handshake(ctx);
  SSL_set_app_data(handle, nullptr);  // `state` ends with this call
  if (st && !state.remote) st = Handshake("the peer presented no certificate");
  if (!st) {
    conn->raw_->Close();
    // The stored refusal goes first: the handshake's own error has only OpenSSL's text and would
    // lose the cause, ErrBadCertificate or ErrPeerIdMismatch.
    if (state.refusal) return util::Error::Wrap(*state.refusal, "tls handshake");
    return st.error();
  }

  TlsSecureResult out;
  out.remotePeer = std::move(state.remote->peer);
  out.remoteKey = std::move(state.remote->key);
  const unsigned char* alpn = nullptr;
  unsigned int alpnLen = 0;
  SSL_get0_alpn_selected(handle, &alpn, &alpnLen);
  // When no protocol was agreed alpn is null, so the length is forced to 0.
  std::string chosen(reinterpret_cast<const char*>(alpn), alpn ? alpnLen : 0);
  if (std::find(cfg.muxers.begin(), cfg.muxers.end(), chosen) != cfg.muxers.end()) {
    out.muxer = chosen;
  }
  out.conn = std::move(conn);
  return out;
}

TlsConn::TlsConn(ConnPtr raw, tls::SslPtr ssl, BIO* net)
    : raw_(std::move(raw)), ssl_(std::move(ssl)), net_(net) {}

TlsConn::~TlsConn() = default;

// Steps OpenSSL until it is done, sending what each step produced and feeding it input when it
// asks for more. readMu_ is held throughout, as feed requires; writeMu_ covers a step and its
// sending but not the wait for the peer.
util::Status TlsConn::handshake(const util::Context& ctx) {
  std::lock_guard readLock(readMu_);
  for (;;) {
    int r = 0, err = SSL_ERROR_NONE;
    std::string why;
    {
      std::lock_guard writeLock(writeMu_);
      {
        std::lock_guard lock(sslMu_);
        // SSL_get_error looks at this thread's error queue, so a stale entry from an earlier call
        // could turn a plain WANT_READ into a failure.
        ERR_clear_error();
        r = SSL_do_handshake(ssl_.get());
        if (r != 1) {
          err = SSL_get_error(ssl_.get(), r);
          why = tls::LastOpensslError();
        }
        drainLocked();
      }
      // Our flight, or the alert that tells the peer why we give up.
      auto sent = sendOut(ctx);
      // Sending has been tried by now. OpenSSL's failure is reported ahead of a send error because
      // it is the reason the handshake ends.
      if (r != 1 && err != SSL_ERROR_WANT_READ) return Handshake(why);
      if (!sent) return util::Error::Wrap(sent.error(), "tls handshake");
    }
    if (r == 1) return util::Ok();
    if (auto st = feed(ctx); !st) {
      // Even a clean end between records is a failure here, so it gets the cause ErrTlsHandshake
      // instead of an end of stream.
      if (util::Is(st.error(), ErrEndOfStream) || util::Is(st.error(), ErrUnexpectedEof)) {
        return Handshake("the connection ended during the handshake");
      }
      return util::Error::Wrap(st.error(), "tls handshake");
    }
  }
}

util::Status TlsConn::feed(const util::Context& ctx) {
  size_t room = 0;
  {
    std::lock_guard lock(sslMu_);
    // Only the holder of readMu_ fills the pair, so this room cannot shrink while sslMu_ is
    // dropped for the raw read, and the BIO_write below can take everything that was read.
    room = BIO_ctrl_get_write_guarantee(net_.get());
  }
  // OpenSSL asks for more only after taking everything it was given.
  if (room == 0) return util::Error::New("tls: input buffer full");
  if (!in_) in_ = std::make_unique_for_overwrite<uint8_t[]>(kBioSize);
  auto n = raw_->Read(ctx, std::span<uint8_t>(in_.get(), std::min(room, kBioSize)));
  if (!n) {
    if (!util::Is(n.error(), ErrEndOfStream)) return n.error();
    // The raw end: clean only between records.
    std::lock_guard lock(sslMu_);
    // Bytes left in OpenSSL's buffer or in the pair belong to a record that never completed; four
    // bytes of a five-byte record header are enough.
    bool partial = SSL_has_pending(ssl_.get()) || BIO_ctrl_pending(SSL_get_rbio(ssl_.get())) > 0;
    return partial ? ErrUnexpectedEof : ErrEndOfStream;
  }
  std::lock_guard lock(sslMu_);
  if (BIO_write(net_.get(), in_.get(), static_cast<int>(*n)) != static_cast<int>(*n)) {
    return util::Error::New("tls: input buffer full");
  }
  return util::Ok();
}

// Appends to out_, so the records of several calls can go out in one raw write.
void TlsConn::drainLocked() {
  size_t pending = BIO_ctrl_pending(net_.get());
  if (pending == 0) return;
  size_t at = out_.size();
  out_.resize(at + pending);
  int got = BIO_read(net_.get(), out_.data() + at, static_cast<int>(pending));
  out_.resize(at + static_cast<size_t>(std::max(got, 0)));
}

util::Status TlsConn::sendOut(const util::Context& ctx) {
  if (out_.empty()) return util::Ok();
  auto st = raw_->Write(ctx, out_);
  // Cleared even when the write failed, so the caller must not go on sending after an error:
  // records are numbered in sequence, and the peer could not decrypt those that follow a gap.
  out_.clear();
  if (out_.capacity() > kWriteBatch) Bytes().swap(out_);
  return st;
}

// Only tries the lock, so a reader never waits behind a writer blocked on the socket. The result
// can be dropped because finishWrite leaves a failure in writeErr_ for the next Write.
void TlsConn::flushFromReader(const util::Context& ctx) {
  std::unique_lock writeLock(writeMu_, std::try_to_lock);
  if (!writeLock.owns_lock()) return;  // the writer sends it (finishWrite)
  if (writeErr_) return;
  (void)finishWrite(ctx, writeLock);
}

util::Status TlsConn::finishWrite(const util::Context& ctx,
                                  std::unique_lock<std::mutex>& writeLock) {
  for (;;) {
    // Checked again after each send, because a reader may have added output while sendOut ran
    // without sslMu_.
    std::unique_lock lock(sslMu_);
    if (BIO_ctrl_pending(net_.get()) == 0) {
      // Nothing a reader left behind: a reader producing output from now on
      // finds writeMu_ free and sends it itself.
      writeLock.unlock();
      return util::Ok();
    }
    drainLocked();
    lock.unlock();
    if (auto st = sendOut(ctx); !st) {
      writeErr_ = st.error();
      return st;
    }
  }
}

util::Result<size_t> TlsConn::Read(const util::Context& ctx, std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  std::lock_guard readLock(readMu_);
  for (;;) {
    if (readErr_) return *readErr_;
    if (closed_) return ErrConnClosed;
    size_t got = 0;
    int r = 0, err = SSL_ERROR_NONE;
    bool pendingOut = false;
    std::string why;
    {
      std::lock_guard lock(sslMu_);
      ERR_clear_error();
      r = SSL_read_ex(ssl_.get(), buf.data(), buf.size(), &got);
      if (r != 1) {
        err = SSL_get_error(ssl_.get(), r);
        if (err != SSL_ERROR_WANT_READ) why = tls::LastOpensslError();
      }
      pendingOut = BIO_ctrl_pending(net_.get()) > 0;
    }
    // Sent before the result is judged, so that an alert can get out before the fatal path closes
    // the raw connection.
    if (pendingOut) flushFromReader(ctx);
    if (r == 1) return got;
    if (err == SSL_ERROR_ZERO_RETURN) {  // close_notify
      readErr_ = ErrEndOfStream;
      return ErrEndOfStream;
    }
    if (err != SSL_ERROR_WANT_READ) {
      readErr_ = util::Errorf("tls: {}", why);
      raw_->Close();
      return *readErr_;
    }
    if (auto st = feed(ctx); !st) {
      const util::Error& e = st.error();
      // A context end is not the connection's fault; a clean end leaves the
      // write side to its owner; anything else is fatal.
      if (util::Is(e, util::ErrCanceled) || util::Is(e, util::ErrDeadlineExceeded)) return e;
      readErr_ = e;
      if (!util::Is(e, ErrEndOfStream)) raw_->Close();
      return e;
    }
  }
}

util::Status TlsConn::Write(const util::Context& ctx, ByteView data) {
  std::unique_lock writeLock(writeMu_);
  if (closed_) return ErrConnClosed;
  if (writeErr_) return *writeErr_;
  while (!data.empty()) {
    {
      std::lock_guard lock(sslMu_);
      while (!data.empty() && out_.size() < kWriteBatch) {
        size_t wrote = 0;
        ERR_clear_error();
        // Takes at most one record's worth of data per call: 40000 bytes go as 16384, 16384 and
        // 7232, with a drain after each.
        int r = SSL_write_ex(ssl_.get(), data.data(), data.size(), &wrote);
        if (r == 1) {
          // WANT_WRITE only means the pair is full. data stays as it was, the drain below makes
          // room, and the same bytes are offered again, as OpenSSL requires.
          data = data.subspan(wrote);
        } else if (SSL_get_error(ssl_.get(), r) != SSL_ERROR_WANT_WRITE) {
          writeErr_ = util::Errorf("tls: {}", tls::LastOpensslError());
          break;
        }
        drainLocked();  // makes room in the pair for the next records
      }
    }
    if (writeErr_) {
      raw_->Close();
      return *writeErr_;
    }
    if (auto st = sendOut(ctx); !st) {
      writeErr_ = st.error();
      return st;
    }
  }
  return finishWrite(ctx, writeLock);
}

util::Result<bool> TlsConn::WaitReadable(const util::Context& ctx, util::Duration limit) {
  {
    // Bytes already taken off the raw connection would not make it readable again, so they are
    // looked at first. True promises bytes, not a whole record, so the next Read may still wait.
    std::lock_guard lock(sslMu_);
    if (SSL_pending(ssl_.get()) > 0 || BIO_ctrl_pending(SSL_get_rbio(ssl_.get())) > 0) return true;
  }
  return raw_->WaitReadable(ctx, limit);
}

void TlsConn::Close() {
  if (closed_.exchange(true)) return;
  // Does not wait for a writer, who may be blocked on the raw connection; in that case the
  // connection closes without the alert.
  std::unique_lock writeLock(writeMu_, std::try_to_lock);
  if (writeLock.owns_lock() && !writeErr_) {
    {
      std::lock_guard lock(sslMu_);
      ERR_clear_error();
      // Queues our close_notify and does not wait for the peer's.
      SSL_shutdown(ssl_.get());
      ERR_clear_error();
      drainLocked();
    }
    auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), kCloseNotifyWait);
    (void)sendOut(ctx);
  }
  raw_->Close();
}

}  // namespace lodestash::p2p
