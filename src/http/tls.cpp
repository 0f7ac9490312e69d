/*
 * Runs TLS over non-blocking sockets that the caller owns and polls. A context holds the
 * certificates and protocol settings, and sessions are created from it. Each session reaches its
 * socket through a custom BIO whose callbacks return at once and flag a retry when the socket is
 * not ready. Handshake, Read and Write pass OpenSSL's return code through one function, which
 * turns it into progress, a wait for readability or writability, end of stream, or an error text.
 * The caller repeats Handshake until it reports true, waiting as Want() tells between the calls.
 */
#include "http/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace lodestash::http {

namespace {

// OpenSSL's reason for the last failure on this thread, and the queue
// cleared; `fallback` when it recorded none.
std::string sslReason(std::string_view fallback) {
  // Takes the earliest queued error; the clear below drops those queued after it, so they cannot
  // be mistaken for the cause of a later failure on this thread.
  unsigned long e = ERR_get_error();
  std::string out;
  if (e != 0) {
    const char* r = ERR_reason_error_string(e);
    out = r ? r : fmt::format("error {:#x}", e);
  } else {
    out = fallback;
  }
  ERR_clear_error();
  return out;
}

// The socket under a session, read and written with recv and send so that a
// write to a closed connection fails with EPIPE instead of raising SIGPIPE,
// and every call returns at once (the caller waits with poll).
int bioWrite(BIO* b, const char* data, int len) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  // A retry flag left from an earlier call would make SSL_get_error report a hard failure as a
  // wait.
  BIO_clear_retry_flags(b);
  ssize_t n;
  do {
    n = ::send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  // This flag is what surfaces as SSL_ERROR_WANT_WRITE in TlsSession::result; without it a full
  // send buffer would look like a broken connection.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int bioRead(BIO* b, char* out, int len) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  ssize_t n;
  do {
    n = ::recv(fd, out, static_cast<size_t>(len), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

// OpenSSL flushes the BIO during the handshake and treats anything but success as a failure. There
// is nothing to flush, since bioWrite sends directly, so the answer is 1; other commands get 0.
long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

// OpenSSL refuses to read or write through a BIO that is not marked initialised.
int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

// Built on first use and kept for the life of the process. Initialisation of a function's static
// is thread-safe, so concurrent first sessions share one method table.
BIO_METHOD* socketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "poll socket");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

SSL_CTX* newContext(const SSL_METHOD* method) {
  SSL_CTX* ctx = SSL_CTX_new(method);
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Partial writes suit write_some; idle connections give their buffers
  // back; a peer's TCP close reads as the end of the stream (HTTP's own
  // framing tells a whole answer from a cut one).
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  return ctx;
}

}  // namespace

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

util::Result<std::shared_ptr<const TlsContext>> NewServerTls(const std::string& certFile,
                                                             const std::string& keyFile) {
  SSL_CTX* raw = newContext(TLS_server_method());
  if (!raw) return util::Errorf("tls: {}", sslReason("cannot create a context"));
  // Ownership passes to the shared pointer before any file is loaded, so each error return below
  // frees the context.
  std::shared_ptr<const TlsContext> ctx(new TlsContext(raw));
  if (SSL_CTX_use_certificate_chain_file(raw, certFile.c_str()) != 1) {
    return util::Errorf("tls: load certificate {:?}: {}", certFile, sslReason("unreadable"));
  }
  // The certificate must be loaded first, because the key is compared with it.
  if (SSL_CTX_use_PrivateKey_file(raw, keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(raw) != 1) {
    // Peeking leaves the queue intact, so for other errors sslReason can still fetch the reason
    // below.
    if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH) {
      ERR_clear_error();
      return util::Errorf("tls: private key {:?} does not match the certificate {:?}", keyFile,
                          certFile);
    }
    return util::Errorf("tls: load private key {:?}: {}", keyFile, sslReason("unreadable"));
  }
  return ctx;
}

util::Result<std::shared_ptr<const TlsContext>> NewClientTls(const std::string& caFile) {
  auto build = [&]() -> util::Result<std::shared_ptr<const TlsContext>> {
    SSL_CTX* raw = newContext(TLS_client_method());
    if (!raw) return util::Errorf("tls: {}", sslReason("cannot create a context"));
    std::shared_ptr<const TlsContext> ctx(new TlsContext(raw));
    // With no callback OpenSSL's own verdict stands, and a chain that fails verification ends the
    // handshake.
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
    int ok = caFile.empty() ? SSL_CTX_set_default_verify_paths(raw)
                            : SSL_CTX_load_verify_locations(raw, caFile.c_str(), nullptr);
    if (ok != 1) {
      return util::Errorf("tls: load trusted certificates {:?}: {}",
                          caFile.empty() ? "(system)" : caFile, sslReason("unreadable"));
    }
    return ctx;
  };
  // Only the system store is cached; a named file is read again on each call.
  if (!caFile.empty()) return build();
  static std::mutex mu;
  static std::shared_ptr<const TlsContext> system;
  // Held while building, so concurrent first callers wait for one context instead of each loading
  // the store.
  std::lock_guard lk(mu);
  if (!system) {
    LS_TRY(system, build());
  }
  return system;
}

namespace detail {

TlsSession::~TlsSession() { SSL_free(ssl_); }

namespace {

util::Result<SSL*> newSession(const TlsContext& ctx, int fd) {
  SSL* ssl = SSL_new(ctx.native());
  BIO* bio = ssl ? BIO_new(socketMethod()) : nullptr;
  if (!bio) {
    SSL_free(ssl);
    return util::Errorf("tls: {}", sslReason("cannot create a session"));
  }
  // The descriptor travels inside the pointer value itself, with nothing allocated. No destroy
  // callback closes it, so freeing the session leaves the socket open for its owner.
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  // One BIO serves both directions. The session takes over the single reference, and SSL_free
  // releases it.
  SSL_set_bio(ssl, bio, bio);
  return ssl;
}

bool isIPLiteral(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

}  // namespace

util::Result<std::unique_ptr<TlsSession>> TlsSession::Accept(const TlsContext& ctx, int fd) {
  LS_TRY(SSL * ssl, newSession(ctx, fd));
  SSL_set_accept_state(ssl);
  return std::unique_ptr<TlsSession>(new TlsSession(ssl));
}

util::Result<std::unique_ptr<TlsSession>> TlsSession::Connect(const TlsContext& ctx, int fd,
                                                              const std::string& host) {
  LS_TRY(SSL * ssl, newSession(ctx, fd));
  // Wrapped before the host setup, so a failure there frees the session.
  std::unique_ptr<TlsSession> s(new TlsSession(ssl));
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // Rejects certificate names whose wildcard covers part of a label, such as "w*.example.com";
  // "*.example.com" still matches.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  bool ok;
  if (isIPLiteral(host)) {
    // No server name is sent for an address, because that TLS extension carries DNS names only.
    ok = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  } else {
    ok = X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1 &&
         SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
  }
  if (!ok) return util::Errorf("tls: cannot verify host {:?}: {}", host, sslReason("invalid"));
  SSL_set_connect_state(ssl);
  return s;
}

// Translates an OpenSSL return code into the convention of Read and Write: a positive count, 0 for
// end of stream when `reading`, -1 to wait with want_ set, -2 for failure with err_ set. It must
// directly follow the OpenSSL call, since it relies on errno and this thread's error queue.
long TlsSession::result(int rc, bool reading) {
  if (rc > 0) {
    want_ = TlsWant::kNone;
    return rc;
  }
  // Saved first, because the calls below may change errno.
  int saved = errno;
  switch (SSL_get_error(ssl_, rc)) {
    case SSL_ERROR_WANT_READ:
      want_ = TlsWant::kRead;
      return -1;
    case SSL_ERROR_WANT_WRITE:
      want_ = TlsWant::kWrite;
      return -1;
    // The peer sent close_notify: a normal end for a read, but a failure for a write or handshake.
    case SSL_ERROR_ZERO_RETURN:
      want_ = TlsWant::kNone;
      if (reading) return 0;
      err_ = "tls: connection closed";
      return -2;
    case SSL_ERROR_SYSCALL:
      want_ = TlsWant::kNone;
      // An empty queue means the socket failed, not the protocol. A read with errno still 0 is the
      // peer's TCP close and gives 0; a read returning -1 with ECONNRESET gives -2. A write or
      // handshake cut off with errno 0 is reported as EPIPE.
      if (ERR_peek_error() == 0) {
        if (reading && (saved == 0 || rc == 0)) return 0;
        err_ = fmt::format("tls: {}", std::strerror(saved != 0 ? saved : EPIPE));
        return -2;
      }
      [[fallthrough]];
    default: {
      want_ = TlsWant::kNone;
      // The verification result says why a certificate was refused, for example an address
      // mismatch, which is more specific than the queued handshake error.
      long v = SSL_get_verify_result(ssl_);
      if (v != X509_V_OK) {
        ERR_clear_error();
        err_ =
            fmt::format("tls: failed to verify certificate: {}", X509_verify_cert_error_string(v));
      } else {
        err_ = fmt::format("tls: {}", sslReason("protocol error"));
      }
      return -2;
    }
  }
}

util::Result<bool> TlsSession::Handshake() {
  // Cleared so that result() does not take an older errno for this call's.
  errno = 0;
  // Passing false for `reading` makes a close in mid-handshake an error instead of an end of
  // stream.
  long r = result(SSL_do_handshake(ssl_), false);
  if (r > 0) return true;
  if (r == -1) return false;
  if (err_.empty()) err_ = "tls: handshake failed";
  return util::Error::New(err_);
}

long TlsSession::Read(void* buf, size_t n) {
  errno = 0;
  // SSL_read takes an int, so a request is capped at 1 << 30 bytes: asking for 5,000,000,000 reads
  // at most 1,073,741,824. Callers already have to accept short counts.
  int len = static_cast<int>(std::min<size_t>(n, 1 << 30));
  return result(SSL_read(ssl_, buf, len), true);
}

long TlsSession::Write(const void* buf, size_t n) {
  errno = 0;
  int len = static_cast<int>(std::min<size_t>(n, 1 << 30));
  return result(SSL_write(ssl_, buf, len), false);
}

// SSL_has_pending also counts bytes of a record not yet processed, so a Read after true can still
// return -1.
bool TlsSession::Pending() const { return SSL_has_pending(ssl_) == 1; }

void TlsSession::Shutdown() {
  // OpenSSL treats a shutdown before the handshake has finished as an error, so it is skipped
  // then. The result is ignored, and the queue is cleared to keep a failure here out of the next
  // call's report.
  if (SSL_is_init_finished(ssl_)) (void)SSL_shutdown(ssl_);
  ERR_clear_error();
}

}  // namespace detail
}  // namespace lodestash::http
