// TLS for the HTTP server and client, on OpenSSL.
//
// The server side is a context built from a certificate chain file and a
// private key file (PEM). The client side verifies the server's certificate
// chain against a trust store (the system's, through OpenSSL's default
// paths, which honour the SSL_CERT_FILE and SSL_CERT_DIR environment
// variables; or a PEM file of trusted certificates named by the caller) and
// checks that it names the host that was dialled. Verification is never
// switched off.
#pragma once

#include <memory>
#include <string>

#include "util/error.h"

using SSL = struct ssl_st;
using SSL_CTX = struct ssl_ctx_st;

namespace lodestash::http {

// A shared, immutable OpenSSL context. Thread-safe; sessions made from it may
// outlive the caller's reference.
class TlsContext {
 public:
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  SSL_CTX* native() const { return ctx_; }

 private:
  friend util::Result<std::shared_ptr<const TlsContext>> NewServerTls(const std::string&,
                                                                      const std::string&);
  friend util::Result<std::shared_ptr<const TlsContext>> NewClientTls(const std::string&);
  explicit TlsContext(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* ctx_;
};

// A server context that presents the certificate chain in `certFile` (the
// server's certificate first) with the private key in `keyFile`. Errors name
// the file and OpenSSL's reason ("tls: load certificate \"x.pem\": ...",
// "tls: private key \"k.pem\" does not match the certificate \"c.pem\"").
util::Result<std::shared_ptr<const TlsContext>> NewServerTls(const std::string& certFile,
                                                             const std::string& keyFile);

// A client context trusting the certificates in `caFile`, or the system
// trust store when it is empty. The system context is built once per
// process and shared.
util::Result<std::shared_ptr<const TlsContext>> NewClientTls(const std::string& caFile = "");

namespace detail {

// What a non-blocking TLS call needs before it can go on.
enum class TlsWant { kNone, kRead, kWrite };

// One TLS connection over a connected, non-blocking socket the caller owns
// (and closes after the session). Used by one thread at a time.
class TlsSession {
 public:
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  static util::Result<std::unique_ptr<TlsSession>> Accept(const TlsContext& ctx, int fd);
  // Verifies the peer against `host` (a DNS name, or an IP address literal
  // checked against the certificate's IP addresses).
  static util::Result<std::unique_ptr<TlsSession>> Connect(const TlsContext& ctx, int fd,
                                                           const std::string& host);

  // One step of the handshake: Ok(true) once complete, Ok(false) while it
  // waits (Want() tells for what), an error when it failed.
  util::Result<bool> Handshake();
  // Reads decrypted bytes: > 0 bytes read; 0 at the end of the stream (the
  // peer's close_notify or its TCP close); -1 when it must wait (see
  // Want()); -2 on failure (see LastError()).
  long Read(void* buf, size_t n);
  // Writes bytes: > 0 accepted; -1 when it must wait; -2 on failure.
  long Write(const void* buf, size_t n);
  // Whether decrypted bytes are buffered here (no socket wait is needed to
  // read them).
  bool Pending() const;
  // Sends close_notify without waiting for the peer's.
  void Shutdown();

  TlsWant Want() const { return want_; }
  const std::string& LastError() const { return err_; }

 private:
  explicit TlsSession(SSL* ssl) : ssl_(ssl) {}
  long result(int rc, bool reading);

  SSL* ssl_;
  TlsWant want_ = TlsWant::kNone;
  std::string err_;
};

}  // namespace detail
}  // namespace lodestash::http
