/*
 * Runs TCP connections and listeners on non-blocking sockets, waiting in poll() beside the
 * context's wake descriptor whenever a socket is not ready. Dialled sockets from ConnectOne and
 * incoming ones from TcpListener::Accept both pass through TcpConn::Adopt, which sets their
 * options, records both addresses and takes over the descriptor. Close() sets an atomic flag and
 * shuts the socket down, while the descriptor itself lives until the destructor, so calls in
 * progress must have returned before the object is destroyed. TcpTransport puts this behind the
 * Transport interface; its Listen stores the bound port that later dials try to leave from.
 */
#include "p2p/transport/tcp_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lodestash::p2p {
namespace {

// Used both as the idle time before the first keepalive probe and as the gap between probes: a
// silent peer is probed after 30 s and then every 30 s.
constexpr int kKeepAliveSeconds = 30;

util::Status SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  // The flag is OR-ed into the current ones so the descriptor's other status flags survive.
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
    return util::SysError("fcntl", errno);
  return util::Ok();
}

// Results are ignored on purpose of function: a socket that refuses an option still carries data,
// only with more delay or later notice of a dead peer.
void SetStreamOptions(int fd) {
  int one = 1;
  // Turns off Nagle's algorithm, so a small write is not held back until earlier data is
  // acknowledged.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  int idle = kKeepAliveSeconds;
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
}

// Waits until `fd` has `events` or the context ends (or, with extraFd, that
// descriptor becomes readable). Returns the context's error when it ended.
util::Status WaitFd(const util::Context& ctx, int fd, short events, int extraFd = -1) {
  for (;;) {
    // Checked before each poll, so a context that has already ended wins even when the descriptor
    // is ready.
    if (auto err = ctx.Err()) return *err;
    pollfd fds[3] = {{fd, events, 0}, {ctx.WakeFd(), POLLIN, 0}, {extraFd, POLLIN, 0}};
    int n = poll(fds, extraFd >= 0 ? 3 : 2, ctx.PollTimeoutMs());
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::SysError("poll", errno);
    }
    // Any event counts, including POLLERR and POLLHUP, which poll() reports unasked. Ok therefore
    // means "try the call again", not "the call will succeed".
    if (fds[0].revents) return util::Ok();
    if (extraFd >= 0 && fds[2].revents) return util::Ok();
    // Woken by the context or a timeout: the loop re-checks ctx.Err().
  }
}

// For a socket bound to port 0 this is how the port chosen by the kernel becomes known.
std::optional<Multiaddr> LocalOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  return MultiaddrFromSockaddr(reinterpret_cast<sockaddr*>(&ss));
}

std::optional<Multiaddr> RemoteOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  return MultiaddrFromSockaddr(reinterpret_cast<sockaddr*>(&ss));
}

// Fills `out` for an IP multiaddr component value and port.
bool ToSockaddr(uint64_t code, ByteView ip, uint16_t port, sockaddr_storage& out, socklen_t& len) {
  // Clears the fields not set below, such as the IPv6 flow label and scope id, which the kernel
  // would otherwise read as garbage.
  std::memset(&out, 0, sizeof out);
  if (code == kProtoIp4) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    // The address bytes are already in network order and are copied as they are; only the port
    // needs htons.
    std::memcpy(&sin->sin_addr, ip.data(), 4);
    len = sizeof *sin;
    return true;
  }
  if (code == kProtoIp6) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    std::memcpy(&sin6->sin6_addr, ip.data(), 16);
    len = sizeof *sin6;
    return true;
  }
  // Not an IP address. Dial then goes on to name lookup, while Listen rejects the address.
  return false;
}

// Makes one attempt on one socket address. The descriptor belongs to this function until Adopt
// takes it, so each failure in between must go through `fail`.
util::Result<std::unique_ptr<TcpConn>> ConnectOne(const util::Context& ctx, const sockaddr* sa,
                                                  socklen_t len, const DialOptions& opts) {
  int fd = socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return util::SysError("socket", errno);
  // The error is built as the argument, so errno has been read before close() can change it.
  auto fail = [fd](util::Error e) -> util::Error {
    close(fd);
    return e;
  };
  if (opts.localPort) {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    // The address part stays zero, the wildcard, so only the port is fixed and the kernel picks
    // the local address that fits the route.
    sockaddr_storage local{};
    local.ss_family = sa->sa_family;
    if (sa->sa_family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&local)->sin_port = htons(*opts.localPort);
    } else {
      reinterpret_cast<sockaddr_in6*>(&local)->sin6_port = htons(*opts.localPort);
    }
    // `len` is the remote address's length; it fits here because both addresses have the same
    // family.
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), len) != 0) {
      return fail(util::SysError("bind", errno));
    }
  }
  if (opts.abortOnClose) {
    linger abort{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  // EINPROGRESS is the normal answer of a non-blocking connect: the handshake has started and its
  // end is awaited below.
  if (connect(fd, sa, len) != 0 && errno != EINPROGRESS)
    return fail(util::SysError("connect", errno));
  if (auto st = WaitFd(ctx, fd, POLLOUT); !st) return fail(st.error());
  // Writable only means the handshake is over, not that it worked. SO_ERROR holds the outcome, for
  // example ECONNREFUSED when nobody listens on the port.
  int soerr = 0;
  socklen_t sl = sizeof soerr;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
  if (soerr != 0) return fail(util::SysError("connect", soerr));
  return TcpConn::Adopt(fd);
}

}  // namespace

std::optional<Multiaddr> MultiaddrFromSockaddr(const sockaddr* sa) {
  using Component = Multiaddr::Component;
  if (sa->sa_family == AF_INET) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    auto* ip = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
    // The port goes into the component as two bytes, high byte first: 4001 is 0x0FA1 and becomes
    // 0F A1. Dial and TcpListener::Listen read it back in that order.
    uint16_t port = ntohs(sin->sin_port);
    return Multiaddr::FromComponents(
        {Component{kProtoIp4, Bytes(ip, ip + 4)},
         Component{kProtoTcp, Bytes{uint8_t(port >> 8), uint8_t(port)}}});
  }
  if (sa->sa_family == AF_INET6) {
    auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    auto* ip = reinterpret_cast<const uint8_t*>(&sin6->sin6_addr);
    uint16_t port = ntohs(sin6->sin6_port);
    return Multiaddr::FromComponents(
        {Component{kProtoIp6, Bytes(ip, ip + 16)},
         Component{kProtoTcp, Bytes{uint8_t(port >> 8), uint8_t(port)}}});
  }
  return std::nullopt;
}

// Owns `fd` from the first line: it is closed here on failure, so callers must not close it again.
util::Result<std::unique_ptr<TcpConn>> TcpConn::Adopt(int fd) {
  if (auto st = SetNonBlocking(fd); !st) {
    close(fd);
    return st.error();
  }
  SetStreamOptions(fd);
  auto local = LocalOf(fd);
  auto remote = RemoteOf(fd);
  if (!local || !remote) {
    // Saved before close() can overwrite it. ENOTCONN fills in for zero, because an address of an
    // unsupported family gives no result without setting errno.
    int e = errno;
    close(fd);
    return util::SysError("socket address", e ? e : ENOTCONN);
  }
  return std::unique_ptr<TcpConn>(new TcpConn(fd, std::move(*local), std::move(*remote)));
}

TcpConn::~TcpConn() { close(fd_); }

util::Result<size_t> TcpConn::Read(const util::Context& ctx, std::span<uint8_t> buf) {
  // A recv() of zero bytes returns 0, which the code below would take for the end of the stream.
  if (buf.empty()) return size_t{0};
  for (;;) {
    if (closed_) return ErrConnClosed;
    // Tries first and polls only on EAGAIN, so waiting data costs one system call. The result may
    // be shorter than `buf`.
    ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) {
      // The peer's FIN, or our own Close(): its shutdown() looks the same.
      return closed_ ? ErrConnClosed : ErrEndOfStream;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return util::SysError("read", errno);
    LS_TRY_STATUS(WaitFd(ctx, fd_, POLLIN));
  }
}

util::Status TcpConn::Write(const util::Context& ctx, ByteView data) {
  // Held for the whole message, waits included: send() may take only part of it, and another
  // writer's bytes could otherwise land in the middle.
  std::lock_guard lock(writeMu_);
  size_t done = 0;
  while (done < data.size()) {
    if (closed_) return ErrConnClosed;
    // Without MSG_NOSIGNAL, writing to a broken connection would raise SIGPIPE, which by default
    // ends the process.
    ssize_t n = send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      // A Close() during the send makes it fail with an error such as EPIPE; the caller should
      // learn of the local close instead.
      if (closed_) return ErrConnClosed;
      return util::SysError("write", errno);
    }
    // If the context ends here, the first `done` bytes are already sent and their number is not
    // reported, so the message cannot be resumed.
    LS_TRY_STATUS(WaitFd(ctx, fd_, POLLOUT));
  }
  return util::Ok();
}

util::Result<bool> TcpConn::WaitReadable(const util::Context& ctx, util::Duration limit) {
  auto until = util::Clock::now() + limit;
  for (;;) {
    if (auto err = ctx.Err()) return *err;
    if (closed_) return true;  // Read reports it at once
    // Rounded up so that 0.4 ms left polls for 1 ms; rounding down would give 0 and report the
    // limit as reached too early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - util::Clock::now()).count();
    if (left <= 0) return false;
    int ctxMs = ctx.PollTimeoutMs();
    // Keeps the value within poll()'s int. 1 << 30 ms is about 12 days, and the loop simply polls
    // again for a longer limit.
    int ms = static_cast<int>(std::min<int64_t>(left, 1 << 30));
    // A negative value sets no bound from the context, so only the limit applies.
    if (ctxMs >= 0) ms = std::min(ms, ctxMs);
    pollfd fds[2] = {{fd_, POLLIN, 0}, {ctx.WakeFd(), POLLIN, 0}};
    int n = poll(fds, 2, ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::SysError("poll", errno);
    }
    if (fds[0].revents) return true;
  }
}

void TcpConn::Close() {
  // shutdown() wakes every poll() on the socket; the descriptor itself stays
  // open until destruction so no waiter can see it reused.
  if (!closed_.exchange(true)) shutdown(fd_, SHUT_RDWR);
}

util::Result<std::unique_ptr<TcpConn>> Dial(const util::Context& ctx, const Multiaddr& addr,
                                            const DialOptions& opts) {
  const auto& comps = addr.Components();
  // Accepts host/tcp, or host/tcp/p2p. A third component of another kind, as in /tcp/1/ws, is
  // refused because plain TCP would not be what the address asks for.
  if (comps.size() < 2 || comps[1].code != kProtoTcp ||
      (comps.size() > 2 && !(comps.size() == 3 && comps[2].code == kProtoP2p))) {
    return util::Errorf("dial {}: not a TCP address", addr);
  }
  // High byte first: 0x1F and 0x90 give 31 * 256 + 144 = 8080.
  uint16_t port = static_cast<uint16_t>(comps[1].value[0] << 8 | comps[1].value[1]);
  const auto& host = comps[0];
  sockaddr_storage ss;
  socklen_t len = 0;
  if (ToSockaddr(host.code, host.value, port, ss, len)) {
    auto c = ConnectOne(ctx, reinterpret_cast<sockaddr*>(&ss), len, opts);
    if (!c) return util::Wrapf(c.error(), "dial {}", addr);
    return c;
  }
  int family;
  switch (host.code) {
    case kProtoDns4:
      family = AF_INET;
      break;
    case kProtoDns6:
      family = AF_INET6;
      break;
    case kProtoDns:
      family = AF_UNSPEC;
      break;
    default:
      return util::Errorf("dial {}: unsupported host protocol {}", addr, host.Name());
  }
  std::string name(AsString(host.value));
  addrinfo hints{};
  hints.ai_family = family;
  // Restricts the results to stream sockets; otherwise the same address could be listed once per
  // socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0) return util::Errorf("dial {}: resolve {}: {}", addr, name, gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  // Returned only if the list is empty; each failed attempt below replaces it, so the caller sees
  // the last failure.
  util::Error last = util::Errorf("dial {}: no addresses for {}", addr, name);
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    auto c = ConnectOne(ctx, ai->ai_addr, ai->ai_addrlen, opts);
    if (c) return c;
    last = util::Wrapf(c.error(), "dial {}", addr);
    // Without this, each remaining address would still open a socket and start connecting before
    // noticing that the context has ended.
    if (ctx.Done()) break;
  }
  return last;
}

util::Result<std::unique_ptr<TcpListener>> TcpListener::Listen(const Multiaddr& addr) {
  const auto& comps = addr.Components();
  // Exactly two components: unlike Dial, a trailing /p2p is refused.
  if (comps.size() != 2 || comps[1].code != kProtoTcp) {
    return util::Errorf("listen {}: not an IP/TCP address", addr);
  }
  uint16_t port = static_cast<uint16_t>(comps[1].value[0] << 8 | comps[1].value[1]);
  sockaddr_storage ss;
  socklen_t len = 0;
  if (!ToSockaddr(comps[0].code, comps[0].value, port, ss, len)) {
    return util::Errorf("listen {}: not an IP/TCP address", addr);
  }
  int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return util::SysError(fmt::format("listen {}: socket", addr), errno);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The listener needs this as well as the dialling socket, since Linux lets sockets share a port
  // this way only when each of them has set it.
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  // Keeps IPv4 traffic off the IPv6 socket, so an IPv4 listener can hold the same port number
  // beside it.
  if (ss.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    close(fd);
    return util::SysError(fmt::format("listen {}", addr), e);
  }
  auto bound = LocalOf(fd);
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (!bound || wake < 0) {
    int e = errno;
    close(fd);
    if (wake >= 0) close(wake);
    return util::SysError(fmt::format("listen {}", addr), e);
  }
  return std::unique_ptr<TcpListener>(new TcpListener(fd, wake, std::move(*bound)));
}

TcpListener::~TcpListener() {
  close(fd_);
  close(wakeFd_);
}

util::Result<std::unique_ptr<TcpConn>> TcpListener::Accept(const util::Context& ctx) {
  for (;;) {
    if (closed_) return ErrListenerClosed;
    // The flags are asked for again because on Linux an accepted socket does not inherit them from
    // the listener.
    int fd = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      auto c = TcpConn::Adopt(fd);
      if (c) return c;
      continue;  // the peer went away between accept and setup
    }
    switch (errno) {
      // These concern an interrupted call or one failed incoming connection, not the listener, so
      // the next one is tried.
      case EINTR:
      case ECONNABORTED:
      case EPROTO:
        continue;
      case EAGAIN:
        break;
      default:
        // After Close() has shut the socket down, accept4() fails on it; that is reported as a
        // closed listener, not a system error.
        if (closed_) return ErrListenerClosed;
        return util::SysError("accept", errno);
    }
    LS_TRY_STATUS(WaitFd(ctx, fd_, POLLIN, wakeFd_));
  }
}

void TcpListener::Close() {
  if (!closed_.exchange(true)) {
    // Stop listening now, not at destruction: a closed host must refuse new
    // connections instead of leaving dialers hanging in the handshake. The
    // descriptor itself stays open until the destructor so a concurrent
    // Accept never polls a reused number.
    shutdown(fd_, SHUT_RDWR);
    // Nothing reads the counter back, so the eventfd stays readable and wakes every waiting
    // Accept, not just one. The flag is already set by then, so each sees it on its next pass.
    uint64_t one = 1;
    [[maybe_unused]] auto n = write(wakeFd_, &one, sizeof one);
  }
}

}  // namespace lodestash::p2p

namespace lodestash::p2p {
namespace {

RawConn Raw(std::unique_ptr<TcpConn> c) {
  RawConn raw;
  // The addresses are read before the move below, which leaves `c` null.
  raw.local = c->LocalMultiaddr();
  raw.remote = c->RemoteMultiaddr();
  raw.conn = std::move(c);
  return raw;
}

class TcpListenerAdapter final : public Listener {
 public:
  explicit TcpListenerAdapter(std::unique_ptr<TcpListener> l) : l_(std::move(l)) {}
  util::Result<RawConn> Accept(const util::Context& ctx) override {
    LS_TRY(auto c, l_->Accept(ctx));
    return Raw(std::move(c));
  }
  Multiaddr Addr() const override { return l_->Addr(); }
  void Close() override { l_->Close(); }

 private:
  std::unique_ptr<TcpListener> l_;
};

bool IsHostCode(uint64_t code) {
  return code == kProtoIp4 || code == kProtoIp6 || code == kProtoDns || code == kProtoDns4 ||
         code == kProtoDns6;
}

// The errors of a dial from a port whose four-tuple is taken (an earlier
// connection to the same place, or one in TIME_WAIT).
bool PortClash(const util::Error& e) {
  return util::IsErrno(e, EADDRNOTAVAIL) || util::IsErrno(e, EADDRINUSE);
}

}  // namespace

bool TcpTransport::CanDial(const Multiaddr& addr) const {
  const auto& c = addr.Components();
  // The size is tested first so that c[1] exists. The accepted shapes must stay in step with those
  // p2p::Dial takes.
  if (c.size() < 2 || !IsHostCode(c[0].code) || c[1].code != kProtoTcp) return false;
  return c.size() == 2 || (c.size() == 3 && c[2].code == kProtoP2p);
}

util::Result<RawConn> TcpTransport::Dial(const util::Context& ctx, const Multiaddr& addr,
                                         const TransportDialOptions& opts) {
  uint16_t port = listenPort_.load();
  if (port == 0) {
    if (opts.requireListenPort) return util::Errorf("dial {}: not listening", addr);
    LS_TRY(auto c, p2p::Dial(ctx, addr));
    return Raw(std::move(c));
  }
  DialOptions o;
  o.localPort = port;
  o.abortOnClose = opts.requireListenPort;
  auto c = p2p::Dial(ctx, addr, o);
  // Only a port clash is retried, not a refusal or timeout. With port 4001 already connected to
  // the same peer, the second dial uses default options and leaves from an ephemeral port.
  if (!c && !opts.requireListenPort && PortClash(c.error()) && !ctx.Done()) {
    c = p2p::Dial(ctx, addr);
  }
  if (!c) return c.error();
  return Raw(std::move(*c));
}

bool TcpTransport::CanListen(const Multiaddr& addr) const {
  const auto& c = addr.Components();
  return c.size() == 2 && (c[0].code == kProtoIp4 || c[0].code == kProtoIp6) &&
         c[1].code == kProtoTcp;
}

util::Result<std::unique_ptr<Listener>> TcpTransport::Listen(const Multiaddr& addr) {
  LS_TRY(auto l, TcpListener::Listen(addr));
  // Stored only after a successful bind, so a failed Listen keeps the earlier port. A later
  // listener replaces it, and closing a listener does not reset it.
  listenPort_.store(l->Addr().TcpPort().value_or(0));
  return std::unique_ptr<Listener>(std::make_unique<TcpListenerAdapter>(std::move(l)));
}

}  // namespace lodestash::p2p
