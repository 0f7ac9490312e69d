// TCP transport: connections over non-blocking sockets. Every wait is a
// poll() on the socket together with the context's wake descriptor, so a
// cancelled or expired context ends a blocked Read, Write, Dial or Accept.
//
//   auto listener = TcpListener::Listen(*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0"));
//   auto conn = Dial(ctx, (*listener)->Addr());
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include <sys/socket.h>

#include "p2p/core/conn.h"
#include "p2p/core/multiaddr.h"
#include "p2p/transport/transport.h"
#include "util/context.h"
#include "util/error.h"

namespace lodestash::p2p {

// A connected TCP socket. One thread may read while others write; writers
// are serialised by a mutex so frames from different writers never interleave.
// Read fails with ErrEndOfStream after the peer's FIN and with ErrConnClosed
// after Close on this side.
class TcpConn final : public Conn {
 public:
  // Takes ownership of a connected socket (made non-blocking here).
  static util::Result<std::unique_ptr<TcpConn>> Adopt(int fd);
  ~TcpConn() override;

  util::Result<size_t> Read(const util::Context& ctx, std::span<uint8_t> buf) override;
  util::Status Write(const util::Context& ctx, ByteView data) override;
  util::Result<bool> WaitReadable(const util::Context& ctx, util::Duration limit) override;
  void Close() override;
  std::string LocalAddr() const override { return local_.ToString(); }
  std::string RemoteAddr() const override { return remote_.ToString(); }
  const Multiaddr& LocalMultiaddr() const { return local_; }
  const Multiaddr& RemoteMultiaddr() const { return remote_; }

 private:
  TcpConn(int fd, Multiaddr local, Multiaddr remote)
      : fd_(fd), local_(std::move(local)), remote_(std::move(remote)) {}
  const int fd_;  // closed in the destructor only, so it is never reused under a waiter
  const Multiaddr local_, remote_;
  std::atomic<bool> closed_{false};
  std::mutex writeMu_;  // guards the order of bytes written to fd_
};

struct DialOptions {
  // When set, the socket binds this local port first (with SO_REUSEADDR and
  // SO_REUSEPORT), so outgoing connections leave from the listening port.
  std::optional<uint16_t> localPort;
  // Closing aborts the connection (SO_LINGER 0: a reset, no TIME_WAIT), so
  // the same four-tuple can be dialled again at once: a hole punch that
  // failed is retried from the same port to the same address.
  bool abortOnClose = false;
};

// Connects to an /ip4, /ip6, /dns, /dns4 or /dns6 address with /tcp (a
// trailing /p2p is ignored). Name lookups try each result in turn.
util::Result<std::unique_ptr<TcpConn>> Dial(const util::Context& ctx, const Multiaddr& addr,
                                            const DialOptions& opts = {});

class TcpListener {
 public:
  // Listens on an /ip4/<addr>/tcp/<port> or /ip6/<addr>/tcp/<port> address
  // (port 0 picks a free one).
  static util::Result<std::unique_ptr<TcpListener>> Listen(const Multiaddr& addr);
  ~TcpListener();

  // Waits for the next connection. Fails with ErrListenerClosed after Close.
  util::Result<std::unique_ptr<TcpConn>> Accept(const util::Context& ctx);
  // The bound address, with the real port.
  const Multiaddr& Addr() const { return addr_; }
  // Stops listening and wakes every Accept.
  void Close();

 private:
  TcpListener(int fd, int wakeFd, Multiaddr addr)
      : fd_(fd), wakeFd_(wakeFd), addr_(std::move(addr)) {}
  const int fd_;
  const int wakeFd_;  // eventfd written by Close
  const Multiaddr addr_;
  std::atomic<bool> closed_{false};
};

// The TCP transport behind the Transport interface. Once it listens, dials
// leave from the listening port (SO_REUSEADDR/SO_REUSEPORT), so a NAT in
// front of this host maps one external port for the connections it makes and
// the ones it accepts: what peers observe is an address they can dial, and a
// hole punch can work. When that port cannot be used for a dial (the same
// four-tuple is in use or in TIME_WAIT), the dial falls back to an ephemeral
// port unless TransportDialOptions::requireListenPort says otherwise; such
// dials (hole punches) abort their connection on close (DialOptions).
// Thread-safe.
class TcpTransport final : public Transport {
 public:
  std::string_view Name() const override { return "tcp"; }
  // /ip4|ip6|dns|dns4|dns6/<host>/tcp/<port>, optionally followed by /p2p/<id>.
  bool CanDial(const Multiaddr& addr) const override;
  util::Result<RawConn> Dial(const util::Context& ctx, const Multiaddr& addr,
                             const TransportDialOptions& opts) override;
  // /ip4|ip6/<addr>/tcp/<port>.
  bool CanListen(const Multiaddr& addr) const override;
  util::Result<std::unique_ptr<Listener>> Listen(const Multiaddr& addr) override;
  // The port dials leave from: the last listener's, or 0 before any.
  uint16_t ListenPort() const { return listenPort_.load(); }

 private:
  std::atomic<uint16_t> listenPort_{0};
};

// The multiaddr of a socket address (/ip4/a.b.c.d/tcp/p or /ip6/.../tcp/p).
std::optional<Multiaddr> MultiaddrFromSockaddr(const ::sockaddr* sa);

}  // namespace lodestash::p2p
