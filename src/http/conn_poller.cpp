/*
 * Runs an epoll loop that holds connections while no request of theirs is being answered: it
 * accepts them, completes TLS handshakes and collects request heads without blocking. A connection
 * whose head is complete or refused leaves the poller's books and goes to the server's dispatch;
 * GiveBack returns it through a locked list and an eventfd, and the loop adopts it again. Waiting
 * connections are indexed by descriptor, by deadline and by age, and headBytes_ sums their
 * unparsed bytes, so these must change together. Limits on connections, head bytes and time are
 * kept by closing waiters.
 */
#include "http/conn_poller.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <cstring>

#include "http/access_log.h"

namespace lodestash::http::detail {

namespace bhttp = boost::beast::http;

namespace {

// epoll data for the poller's own descriptors (connections use their fd).
constexpr uint64_t kListenId = ~uint64_t{0};
constexpr uint64_t kWakeId = ~uint64_t{0} - 1;
// The three ids sit at the top of the 64-bit range, where no descriptor, a non-negative int, can
// collide with them.
constexpr uint64_t kNotifyId = ~uint64_t{0} - 2;
// Connections accepted per wake-up, so that reading heads is never starved
// by a flood of connects.
constexpr int kAcceptBatch = 64;
constexpr size_t kReadChunk = 16384;

// The peer's "host:port", and the address group its requests are counted
// under (AddressGroup: the IPv4 address, or the /64 of an IPv6 client).
void peerNames(int fd, std::string& remote, std::string& source) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  // On failure both strings keep what they held, which is empty for a new connection.
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return;
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof(host));
    remote = fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof(host));
    remote = fmt::format("{}:{}", host, ntohs(a->sin_port));
  }
  source = AddressGroup(host);
}

void addFd(int epfd, int fd, uint64_t id) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = id;
  ::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
}

}  // namespace

// Returns true when the head needs no more input, either parsed whole or refused with headError
// set, and false when more bytes are needed. Bytes after the head, such as a body or a pipelined
// request, stay in c.head.
bool TakeHead(ServerConn& c, size_t maxHeaderBytes, size_t& taken) {
  if (!c.parser) {
    c.parser = std::make_unique<RequestParser>();
    // Beast takes a 32-bit limit; the clamp keeps a larger setting from wrapping to a small one.
    c.parser->header_limit(static_cast<uint32_t>(std::min<size_t>(maxHeaderBytes, UINT32_MAX)));
    c.parser->body_limit(boost::none);  // handlers bound what they read
    c.headTaken = 0;
  }
  // The parser takes the start line as soon as it is whole, the fields only
  // all at once.
  boost::system::error_code ec;
  taken = c.parser->put(boost::asio::buffer(c.head), ec);
  c.head.erase(0, taken);
  c.headTaken += taken;
  if (!ec && c.parser->is_header_done()) return true;
  if (ec && ec != bhttp::error::need_more) {
    c.headError = ec;
    return true;
  }
  // Counts parsed and waiting bytes together. With a limit of 8192, a start line of 100 already
  // taken and 8000 bytes waiting may go on; 200 more make 8300 and the head is refused.
  if (c.headTaken + c.head.size() > maxHeaderBytes) {
    c.headError = bhttp::error::header_limit;
    return true;
  }
  return false;
}

// Returns the byte count, 0 at the end of the stream, -1 when nothing can be read now and -2 on an
// error.
long ReadSome(ServerConn& c, char* buf, size_t n) {
  if (c.tls) return c.tls->Read(buf, n);
  ssize_t got;
  do {
    got = ::recv(c.fd, buf, n, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : -2;
  return got;
}

// The TLS shutdown comes first because it still needs the descriptor. Setting fd to -1 makes a
// second call harmless.
void CloseConn(ServerConn& c) {
  if (c.tls) c.tls->Shutdown();
  c.tls.reset();
  if (c.fd >= 0) ::close(c.fd);
  c.fd = -1;
}

ConnPoller::ConnPoller(Server& server, const ServerOptions& opts, int listenFd, int wakeFd)
    : server_(server), opts_(opts), listenFd_(listenFd), wakeFd_(wakeFd) {
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  notifyFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int fl = ::fcntl(listenFd_, F_GETFL);
  // acceptSome accepts until the queue is empty; on a blocking socket that last accept would stall
  // the whole loop.
  if (fl >= 0) ::fcntl(listenFd_, F_SETFL, fl | O_NONBLOCK);
  addFd(epfd_, listenFd_, kListenId);
  addFd(epfd_, wakeFd_, kWakeId);
  addFd(epfd_, notifyFd_, kNotifyId);
}

// Closes waiting connections and those given back but not yet adopted. The listening and wake
// descriptors were passed in and stay open.
ConnPoller::~ConnPoller() {
  for (auto& [fd, c] : conns_) CloseConn(*c);
  conns_.clear();
  std::lock_guard lk(mu_);
  for (auto& c : returned_) CloseConn(*c);
  returned_.clear();
  if (spareFd_ >= 0) ::close(spareFd_);
  if (notifyFd_ >= 0) ::close(notifyFd_);
  if (epfd_ >= 0) ::close(epfd_);
}

void ConnPoller::GiveBack(std::unique_ptr<ServerConn> c) {
  {
    std::lock_guard lk(mu_);
    // Queued before the eventfd is written, so the loop finds the connection when it wakes.
    // Several writes may merge into one wake-up, which is why Run takes the whole list.
    returned_.push_back(std::move(c));
  }
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(notifyFd_, &one, sizeof(one));
}

util::Status ConnPoller::Run() {
  if (epfd_ < 0 || notifyFd_ < 0) return util::SysError("epoll", errno);
  std::vector<epoll_event> events(256);
  util::Status fatal = util::Ok();
  for (;;) {
    int n = ::epoll_wait(epfd_, events.data(), static_cast<int>(events.size()), timeoutMs());
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::SysError("epoll", errno);
    }
    bool acceptReady = false;
    for (int i = 0; i < n; ++i) {
      uint64_t id = events[i].data.u64;
      if (id == kWakeId) return util::Ok();
      if (id == kListenId) {
        acceptReady = true;
      } else if (id == kNotifyId) {
        uint64_t v;
        [[maybe_unused]] auto r = ::read(notifyFd_, &v, sizeof(v));
        std::vector<std::unique_ptr<ServerConn>> back;
        {
          std::lock_guard lk(mu_);
          // Swapping keeps the lock short: adopt may read from the socket and dispatch, and does
          // so without holding mu_.
          back.swap(returned_);
        }
        for (auto& c : back) adopt(std::move(c));
      } else {
        int fd = static_cast<int>(id);
        auto it = conns_.find(fd);
        if (it != conns_.end()) advance(*it->second);
      }
    }
    // Accepting waits until the batch is done. Evicting during it could free a descriptor number
    // that a new connection then takes, and an event still in the batch would reach the wrong
    // connection.
    if (acceptReady) {
      acceptSome(fatal);
      if (!fatal) return fatal;
    }
    enforceHeadBudget();
    expire();
  }
}

void ConnPoller::acceptSome(util::Status& fatal) {
  for (int i = 0; i < kAcceptBatch; ++i) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      // These errors concern a single connection attempt, so the next one is tried; each still
      // uses up a turn of the batch.
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO || errno == EPERM) continue;
      if (errno == EMFILE || errno == ENFILE) {
        // Out of descriptors: make room by closing the longest waiter. With
        // none to close, take the connection with the reserve descriptor and
        // drop it, so the backlog does not wake us again and again.
        if (evictOldest()) continue;
        if (spareFd_ >= 0) {
          ::close(spareFd_);
          int drop = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (drop >= 0) ::close(drop);
          spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        }
        return;
      }
      if (errno == ENOBUFS || errno == ENOMEM) return;
      fatal = util::SysError("accept", errno);
      return;
    }
    // Connections being answered count too. With a limit of 100, 30 waiting and 70 active, the
    // oldest waiter makes room; with all 100 active there is none to close and the newcomer is
    // dropped.
    int open = static_cast<int>(conns_.size()) + server_.activeCount();
    if (open >= opts_.maxOpenConnections && !evictOldest()) {
      ::close(fd);  // every open connection is being answered
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    auto c = std::make_unique<ServerConn>();
    c->fd = fd;
    peerNames(fd, c->remote, c->source);
    c->secured = true;
    if (opts_.tls) {
      auto s = TlsSession::Accept(*opts_.tls, fd);
      if (!s) {
        ::close(fd);
        continue;
      }
      c->tls = std::move(*s);
      c->secured = false;
    }
    auto now = util::Clock::now();
    // The clock starts at accept, so the time for a TLS handshake comes out of the same allowance.
    // A timeout of zero or less means no deadline.
    c->deadline = opts_.headerTimeout.count() > 0 ? now + opts_.headerTimeout
                                                  : util::Clock::time_point::max();
    int cfd = c->fd;
    c->seq = nextSeq_++;
    byAge_.emplace(c->seq, cfd);
    deadlines_.emplace(c->deadline, cfd);
    c->events = EPOLLIN | EPOLLRDHUP;
    epoll_event ev{};
    ev.events = c->events;
    ev.data.u64 = static_cast<uint64_t>(cfd);
    ::epoll_ctl(epfd_, EPOLL_CTL_ADD, cfd, &ev);
    conns_.emplace(cfd, std::move(c));
  }
}

void ConnPoller::adopt(std::unique_ptr<ServerConn> c) {
  if (server_.shuttingDown()) {
    CloseConn(*c);
    return;
  }
  int fd = c->fd;
  auto now = util::Clock::now();
  // With no byte of a next request at hand the connection is idle; otherwise a head has begun and
  // gets the header timeout.
  if (c->head.empty() && !c->parser) {
    c->idle = true;
    c->deadline =
        opts_.idleTimeout.count() > 0 ? now + opts_.idleTimeout : util::Clock::time_point::max();
  } else {
    c->idle = false;
    c->deadline = opts_.headerTimeout.count() > 0 ? now + opts_.headerTimeout
                                                  : util::Clock::time_point::max();
  }
  // take subtracted these bytes when the connection left, so they are counted again. The new
  // sequence number makes it the youngest for eviction.
  headBytes_ += c->head.size();
  c->seq = nextSeq_++;
  byAge_.emplace(c->seq, fd);
  deadlines_.emplace(c->deadline, fd);
  c->events = EPOLLIN | EPOLLRDHUP;
  epoll_event ev{};
  ev.events = c->events;
  ev.data.u64 = static_cast<uint64_t>(fd);
  ::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev);
  // Taken before the move, which leaves c empty. The advance below may hand off or close the
  // connection, so ref must not be used after it.
  ServerConn& ref = *c;
  conns_.emplace(fd, std::move(c));
  // What arrived with the last request (a pipelined head), or what the TLS
  // session holds already, never wakes epoll: look at it now.
  advance(ref);
}

void ConnPoller::advance(ServerConn& c) {
  int fd = c.fd;
  // pump only reports what to do, because removing the connection while it runs would pull c from
  // under it. After either call below, c is no longer the poller's to use.
  Step step = pump(c);
  if (step == Step::kReady) handOff(fd);
  if (step == Step::kClose) close(fd);
}

ConnPoller::Step ConnPoller::pump(ServerConn& c) {
  if (!c.secured) {
    auto done = c.tls->Handshake();
    if (!done) return Step::kClose;
    if (!*done) {
      // A TLS handshake may need to write before it can read; waiting for the wrong direction
      // might never wake.
      watch(c, c.tls->Want() == TlsWant::kWrite ? EPOLLOUT | EPOLLRDHUP : EPOLLIN | EPOLLRDHUP);
      return Step::kWait;
    }
    c.secured = true;
    watch(c, EPOLLIN | EPOLLRDHUP);
  }
  for (;;) {
    // Bytes already held are parsed before the socket is read, so a pipelined head is served
    // without waiting for new input.
    if (!c.head.empty()) {
      size_t taken = 0;
      bool done = TakeHead(c, opts_.maxHeaderBytes, taken);
      headBytes_ -= taken;
      if (done) return Step::kReady;
    }
    char buf[kReadChunk];
    // TakeHead asks for more only while the head is within maxHeaderBytes, so the subtraction
    // cannot go below zero and room is never 0.
    size_t room = std::min(kReadChunk, opts_.maxHeaderBytes + kReadChunk - c.head.size());
    long n = ReadSome(c, buf, room);
    if (n == -1) {
      if (c.tls) {
        watch(c, c.tls->Want() == TlsWant::kWrite ? EPOLLOUT | EPOLLRDHUP : EPOLLIN | EPOLLRDHUP);
      }
      return Step::kWait;
    }
    if (n < 0) return Step::kClose;
    if (n == 0) return Step::kClose;  // gone before a whole head came
    if (c.idle) {
      // The next request has begun: its head has headerTimeout from now.
      c.idle = false;
      if (opts_.headerTimeout.count() > 0) {
        // Set once, at the first byte. Later bytes do not extend it, so a client that trickles its
        // head still runs out of time.
        setDeadline(c, util::Clock::now() + opts_.headerTimeout);
      }
    }
    c.head.append(buf, static_cast<size_t>(n));
    headBytes_ += static_cast<size_t>(n);
  }
}

void ConnPoller::watch(ServerConn& c, uint32_t events) {
  if (c.events == events) return;
  c.events = events;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = static_cast<uint64_t>(c.fd);
  ::epoll_ctl(epfd_, EPOLL_CTL_MOD, c.fd, &ev);
}

void ConnPoller::setDeadline(ServerConn& c, util::Clock::time_point d) {
  // The set is keyed by the deadline, so the old entry must go before the field changes.
  deadlines_.erase({c.deadline, c.fd});
  c.deadline = d;
  deadlines_.emplace(d, c.fd);
}

// Undoes every registration of a waiting connection and passes ownership to the caller; null when
// the descriptor is not held.
std::unique_ptr<ServerConn> ConnPoller::take(int fd) {
  auto it = conns_.find(fd);
  if (it == conns_.end()) return nullptr;
  std::unique_ptr<ServerConn> c = std::move(it->second);
  conns_.erase(it);
  ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
  deadlines_.erase({c->deadline, fd});
  byAge_.erase({c->seq, fd});
  headBytes_ -= c->head.size();
  return c;
}

// The descriptor is passed by value on purpose-safe terms: callers read it from index entries that
// take erases.
void ConnPoller::close(int fd) {
  auto c = take(fd);
  if (c) CloseConn(*c);
}

void ConnPoller::handOff(int fd) {
  auto c = take(fd);
  if (c) server_.dispatch(std::move(c));
}

bool ConnPoller::evictOldest() {
  if (byAge_.empty()) return false;
  close(byAge_.begin()->second);
  return true;
}

void ConnPoller::enforceHeadBudget() {
  // Closes the largest head first, so few connections pay. With a budget of 1000 and heads of 600,
  // 300 and 200, closing the 600 leaves 500 and the loop stops.
  while (headBytes_ > opts_.maxPendingHeadBytes && !conns_.empty()) {
    auto most = std::max_element(conns_.begin(), conns_.end(), [](const auto& a, const auto& b) {
      return a.second->head.size() < b.second->head.size();
    });
    close(most->first);
  }
}

void ConnPoller::expire() {
  auto now = util::Clock::now();
  // The set is ordered by time, so the first entry not yet due ends the scan. Each close erases
  // its own entry, which moves the loop on.
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    close(deadlines_.begin()->second);
  }
}

int ConnPoller::timeoutMs() const {
  if (deadlines_.empty()) return -1;
  auto first = deadlines_.begin()->first;
  if (first == util::Clock::time_point::max()) return -1;
  // Rounds up, since 0.4 ms cut to 0 would make the loop spin until the deadline. An overdue
  // deadline gives 0, and waking early at the 60000 ms cap just finds nothing to expire.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(first - util::Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
}

}  // namespace lodestash::http::detail
