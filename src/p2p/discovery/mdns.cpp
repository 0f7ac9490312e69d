/*
 * Runs mDNS discovery on one UDP socket with two threads. The querier announces this host once and
 * then asks for others at growing intervals; the receiver decodes each datagram, answers queries,
 * and passes peers found in responses to found, which connects to them on short-lived threads. The
 * socket, the joined interfaces and self_ are set before the threads start and are read without a
 * lock, while mu_ guards the connection bookkeeping. Close cancels life_, which all of these
 * threads watch, and gives up the socket only after they have finished.
 */
#include "p2p/discovery/mdns.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <random>

#include "p2p/discovery/dns_message.h"

namespace lodestash::p2p {

namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(10);
// Bounds the memory that announcements can take up: found prunes expired entries at this size and
// ignores new peers while none can be pruned.
constexpr size_t kMaxHandled = 1024;

}  // namespace

MdnsService::MdnsService(Host& host, util::Log log, MdnsOptions opts)
    : host_(host),
      log_(std::move(log)),
      limited_(log_),
      opts_(std::move(opts)),
      life_(util::WithCancel(util::Context::Background())) {
  self_.peerName = mdns::RandomPeerName();
  self_.id = host.ID();
  // The announced addresses are fixed at start, as other implementations do.
  for (const auto& a : host.Addrs()) {
    if (a.ToString().find("0.0.0.0") == std::string::npos) self_.addrs.push_back(a);
  }
}

MdnsService::~MdnsService() { Close(); }

// On failure fd_ may be left open; StartMDNS closes it.
util::Status MdnsService::open() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return util::SysError("socket", errno);
  // Both options must be set before bind. They let several processes on one machine share the mDNS
  // port.
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(opts_.port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    return util::SysError(fmt::format("bind udp port {}", opts_.port), errno);
  }
  in_addr group{};
  if (::inet_pton(AF_INET, opts_.group.c_str(), &group) != 1) {
    return util::Errorf("bad multicast group {:?}", opts_.group);
  }
  // Join on every multicast-capable interface, so peers on any attached
  // network (and on this machine, through the loop below) hear us.
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
      if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST)) continue;
      ip_mreq mreq{};
      mreq.imr_multiaddr = group;
      mreq.imr_interface = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
      // Only interfaces whose join succeeded are recorded, and sendTo later sends to exactly
      // these. Addresses are kept in network byte order.
      if (::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) == 0) {
        ifaces_.push_back(mreq.imr_interface.s_addr);
      }
    }
    ::freeifaddrs(list);
  }
  // Reached when the interfaces cannot be listed or none could be joined: the system then picks
  // the interface, and only a failure here makes the start fail.
  if (ifaces_.empty()) {
    ip_mreq mreq{};
    mreq.imr_multiaddr = group;
    mreq.imr_interface.s_addr = htonl(INADDR_ANY);
    if (::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) < 0) {
      return util::SysError("join multicast group", errno);
    }
    ifaces_.push_back(htonl(INADDR_ANY));
  }
  // Boxes on the same machine must hear each other.
  unsigned char loop = 1, ttl = 255;
  ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
  ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  return util::Ok();
}

// With `unicastTo` one datagram goes straight to that address; otherwise the group gets one copy
// for each entry in ifaces_. Send errors are ignored, as later rounds repeat the queries.
void MdnsService::sendTo(ByteView packet, const sockaddr_in* unicastTo) {
  if (unicastTo) {
    ::sendto(fd_, packet.data(), packet.size(), MSG_NOSIGNAL,
             reinterpret_cast<const sockaddr*>(unicastTo), sizeof *unicastTo);
    return;
  }
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(opts_.port);
  ::inet_pton(AF_INET, opts_.group.c_str(), &dst.sin_addr);
  for (uint32_t iface : ifaces_) {
    in_addr ia{};
    ia.s_addr = iface;
    ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &ia, sizeof ia);
    ::sendto(fd_, packet.data(), packet.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&dst),
             sizeof dst);
  }
}

void MdnsService::sendQueries() {
  for (const auto& q : mdns::BuildQueries()) {
    if (auto bytes = dns::Encode(q)) sendTo(*bytes, nullptr);
  }
}

void MdnsService::queryLoop() {
  std::mt19937 rng(std::random_device{}());
  std::uniform_real_distribution<double> grow(1.5, 2.5);
  // Announce ourselves once, then ask.
  dns::Message announce;
  // A made-up query for our own service, run through BuildResponse, yields the same records a real
  // asker would get. It lacks the unicast bit and is sent to the group.
  announce.questions.push_back({std::string(mdns::kServiceDomain), dns::kPTR, dns::kClassIN});
  if (auto resp = mdns::BuildResponse(announce, self_)) {
    if (auto bytes = dns::Encode(resp->message)) sendTo(*bytes, nullptr);
  }
  sendQueries();
  util::Duration gap = opts_.firstInterval;
  while (life_.first.SleepFor(gap)) {
    sendQueries();
    // With a factor of 2 on each round the default gaps are 4, 8, 16, 32 and then 60 seconds, as
    // 64 is over the cap. The random factor keeps hosts that started together from asking in step.
    gap = std::min<util::Duration>(std::chrono::duration_cast<util::Duration>(gap * grow(rng)),
                                   opts_.maxInterval);
  }
}

void MdnsService::receiveLoop() {
  // One byte more than the limit, because recvfrom cuts a longer datagram to the buffer size
  // without an error. A result of 9001 bytes thus reveals an oversized one, which would otherwise
  // look like a full 9000.
  std::vector<uint8_t> buf(dns::kMaxMessageSize + 1);
  while (!life_.first.Done()) {
    // The poll has no timeout, so cancelling life_ must make the second descriptor ready for Close
    // to be able to join this thread.
    pollfd fds[2] = {{fd_, POLLIN, 0}, {life_.first.WakeFd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      log_("mdns: poll failed: {}", std::strerror(errno));
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n =
        ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0 || static_cast<size_t>(n) > dns::kMaxMessageSize) continue;  // oversized: dropped
    handle(ByteView(buf.data(), static_cast<size_t>(n)), from);
  }
}

void MdnsService::handle(ByteView packet, const sockaddr_in& from) {
  auto msg = dns::Decode(packet);
  if (!msg) return;  // not DNS, or malformed: nothing to answer, nothing learned
  if (!msg->IsResponse()) {
    if (auto resp = mdns::BuildResponse(*msg, self_)) {
      if (auto bytes = dns::Encode(resp->message)) sendTo(*bytes, resp->unicast ? &from : nullptr);
    }
    return;
  }
  // Multicast loopback can bring our own announcements back, so our ID is passed along to be left
  // out.
  for (const auto& peer : mdns::ExtractPeers(*msg, host_.ID())) found(peer);
}

// Runs on the receiver thread and must not block it, so the connect gets a thread of its own. Each
// early return leaves no new entry behind, so a peer turned away here can be taken up at its next
// announcement.
void MdnsService::found(const AddrInfo& peer) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  auto now = std::chrono::steady_clock::now();
  auto it = handled_.find(peer.id);
  if (it != handled_.end() && now - it->second < opts_.rediscoverAfter) return;
  if (connecting_ >= opts_.maxConnecting) return;  // heard again on a later round
  // The pruning may erase the entry `it` refers to, so the map is looked up afresh below.
  if (handled_.size() >= kMaxHandled) {
    for (auto h = handled_.begin(); h != handled_.end();) {
      h = now - h->second >= opts_.rediscoverAfter ? handled_.erase(h) : std::next(h);
    }
    if (handled_.size() >= kMaxHandled) return;
  }
  // Recorded before the attempt starts, so that repeated announcements do not start a second one
  // while it runs.
  handled_[peer.id] = now;
  ++connecting_;
  // Connection threads are detached; Close waits until none is left.
  std::thread([this, peer] {
    // The deadline is the connect's own; closing the service still ends it.
    auto [ctx, cancel] = util::WithTimeout(life_.first, kConnectTimeout);
    auto st = host_.Connect(ctx, peer);
    cancel();
    if (st) {
      limited_("connected", "mdns: connected to {}", peer.id);
    } else {
      limited_("connect-failed", "mdns: connect to {} failed: {}", peer.id, st.error().Message());
    }
    std::lock_guard l(mu_);
    if (!st) {
      auto h = handled_.find(peer.id);
      if (h != handled_.end()) {
        // Backdates the entry so that the check in found passes after retryFailedAfter. With the
        // defaults it becomes now - 120 s + 5 s, which reaches the age of 120 s in 5 seconds.
        h->second =
            std::chrono::steady_clock::now() - opts_.rediscoverAfter + opts_.retryFailedAfter;
      }
    }
    // This comes last, and the notify happens with mu_ held: once Close sees zero the service may
    // be destroyed, so the thread must be done with its members by then.
    --connecting_;
    connectDone_.notify_all();
  }).detach();
}

// The order matters. closed_ stops found from starting connections, cancelling ends the waits and
// connects, and the socket is closed after the joins because both loops use it. A repeated call
// returns at once, so the destructor can follow an explicit Close.
void MdnsService::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  life_.second();
  if (receiver_.joinable()) receiver_.join();
  if (querier_.joinable()) querier_.join();
  {
    std::unique_lock lock(mu_);
    connectDone_.wait(lock, [&] { return connecting_ == 0; });
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

util::Result<std::unique_ptr<MdnsService>> StartMDNS(Host& host, util::Log log, MdnsOptions opts) {
  // The variable replaces only the default port; a different port in the options wins.
  if (const char* env = std::getenv("LODESTASH_MDNS_PORT");
      env && opts.port == MdnsOptions{}.port) {
    unsigned port = 0;
    auto [end, ec] = std::from_chars(env, env + std::strlen(env), port);
    // The whole text must be a number: "5454x" stops before its end, "70000" is out of range, and
    // an empty value is an error too, not the same as unset.
    if (ec != std::errc() || *end != '\0' || port == 0 || port > 65535) {
      return util::Error::New(
          fmt::format("start mdns: LODESTASH_MDNS_PORT \"{}\" is not a port", env));
    }
    opts.port = static_cast<uint16_t>(port);
  }
  std::unique_ptr<MdnsService> s(new MdnsService(host, std::move(log), std::move(opts)));
  if (auto st = s->open(); !st) {
    // No thread exists yet, so the cleanup is done here and the destructor's Close returns early.
    s->closed_ = true;
    if (s->fd_ >= 0) ::close(s->fd_);
    s->fd_ = -1;
    return util::Error::Wrap(st.error(), "start mdns");
  }
  // The threads hold a plain pointer. Returning the unique_ptr does not move the object, and its
  // destructor joins both threads first.
  s->receiver_ = std::thread([p = s.get()] { p->receiveLoop(); });
  s->querier_ = std::thread([p = s.get()] { p->queryLoop(); });
  return s;
}

}  // namespace lodestash::p2p
