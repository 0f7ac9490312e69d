/*
 * Plays the gateway side of NAT-PMP and UPnP for tests, with real sockets served by background
 * threads. Each fake keeps its sockets, settings and recorded requests in a State. The serving
 * thread reads a request, records it and builds the answer under the State's mutex, while the test
 * changes settings and reads the records under the same mutex. A condition variable tells a
 * waiting test that a record was added. Sockets are set up before their thread starts, and threads
 * are joined before the sockets are closed.
 */
#include "p2p/testing/fake_gateways.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstring>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "util/testing/wait_limit.h"

namespace lodestash::p2p::testing {
namespace {

// A thread serving until Stop: polls its descriptors and a wake descriptor.
class Loop {
 public:
  Loop() : wake_(eventfd(0, EFD_CLOEXEC)) {}
  ~Loop() { ::close(wake_); }
  void Start(std::function<void()> body) { thread_ = std::thread(std::move(body)); }
  // The wake descriptor is never read, so after one write it stays readable and every later Wait
  // returns false, including one made in the middle of a connection. After the join the body no
  // longer runs, and its descriptors can be closed. A Loop that was never started can be stopped
  // too.
  void Stop() {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
  }
  // Waits until `fd` is readable (true) or Stop was called (false).
  bool Wait(int fd, int timeoutMs = -1) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
    int n = ::poll(fds, 2, timeoutMs);
    // A timeout also gives false, and a stop wins over data that is waiting. Hang-up and error
    // count as readable so that the caller's next socket call reports them.
    return n > 0 && !(fds[1].revents & POLLIN) && (fds[0].revents & (POLLIN | POLLHUP | POLLERR));
  }

 private:
  int wake_;
  std::thread thread_;
};

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// The bytes are widened before the shift: as a plain int, a first byte of 0x80 or more would
// overflow when shifted by 24.
uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void Put32(Bytes& b, uint32_t v) {
  // Highest byte first: 1000 is written as 00 00 03 e8.
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

// Takes the first `open` and the nearest `close` after it: "<a>7</a>" with "<a>" and "<" gives
// "7". If either is absent the result is empty, which the callers' atoi turns into 0.
std::string Between(const std::string& s, const std::string& open, const std::string& close) {
  size_t a = s.find(open);
  if (a == std::string::npos) return "";
  a += open.size();
  size_t b = s.find(close, a);
  return b == std::string::npos ? "" : s.substr(a, b - a);
}

// Waits (up to kWaitLimit) until `pred` holds under `mu`.
template <class Pred>
void WaitUntil(std::mutex& mu, std::condition_variable& cv, Pred pred) {
  // The outcome of the wait is dropped: after a timeout the caller goes on with what has been
  // recorded, and the test sees too few entries instead of hanging.
  std::unique_lock lock(mu);
  cv.wait_for(lock, util::testing::kWaitLimit, pred);
}

// The connection service lies two device lists deep, so a client has to walk nested devices to
// find its control URL.
constexpr const char* kDescription = R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
<specVersion><major>1</major><minor>0</minor></specVersion>
<device>
<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
<friendlyName>fake gateway</friendlyName>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
<serviceList><service>
<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>
<controlURL>/ctl/IPConn</controlURL>
<eventSubURL>/evt/IPConn</eventSubURL>
<SCPDURL>/WANIPCn.xml</SCPDURL>
</service></serviceList>
</device></deviceList>
</device></deviceList>
</device>
</root>
)";

std::string SoapEnvelope(const std::string& body) {
  return "<?xml version=\"1.0\"?>\r\n<s:Envelope "
         "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
         body + "</s:Body></s:Envelope>\r\n";
}

// Every status other than 200 gets the text of a 500. The length counts the body's bytes, and
// "close" matches serveOne, which handles one request per connection.
std::string HttpAnswer(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Internal Server Error") +
         "\r\nContent-Type: text/xml\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

// ---- NAT-PMP ----

struct FakeNatPmpGateway::State {
  int fd = -1;
  std::string address;
  Loop loop;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // Kept in network byte order, so serve can copy its bytes straight into an answer. The start
  // value is 8.8.8.8.
  in_addr externalIp{htonl(0x08080808)};
  uint16_t assigned = 0;
  Bytes garbage;
  std::vector<MappingRequest> requests;

  void serve() {
    uint8_t buf[64];
    while (loop.Wait(fd)) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // Packets without an opcode, or with a version other than 0, get no answer, even when
      // garbage is set.
      if (n < 2 || buf[0] != 0) continue;
      Bytes out;
      {
        // Covers recording and building the answer but not the send. The request is therefore on
        // record before the client can see its answer.
        std::lock_guard lock(mu);
        if (!garbage.empty()) {
          out = garbage;
        } else if (buf[1] == 0) {
          // An address answer is 12 bytes: version 0, the request's opcode plus 128, result 0 for
          // success, the gateway's uptime in seconds, and the external address.
          out = {0, 128};
          Put16(out, 0);
          Put32(out, 1000);
          const auto* ip = reinterpret_cast<const uint8_t*>(&externalIp.s_addr);
          out.insert(out.end(), ip, ip + 4);
        } else if ((buf[1] == 1 || buf[1] == 2) && n >= 12) {
          // Bytes 2 and 3 are reserved, so the ports start at offset 4 and the lifetime at offset
          // 8. The length check before this keeps the reads inside what was received.
          MappingRequest r{Be16(buf + 4), Be16(buf + 6), Be32(buf + 8)};
          requests.push_back(r);
          cv.notify_all();
          out = {0, static_cast<uint8_t>(128 + buf[1])};
          Put16(out, 0);
          Put32(out, 1000);
          Put16(out, r.internal);
          // A removal is answered with port 0. Otherwise a set port replaces the one asked for:
          // for a request of 4001, an assigned 5000 grants 5000, and an assigned 0 grants 4001.
          Put16(out, r.lifetime == 0 ? 0 : assigned ? assigned : r.external);
          Put32(out, r.lifetime);
        } else {
          // An unknown opcode or a short mapping request gets silence, so the client runs into its
          // own timeout.
          continue;
        }
      }
      ::sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
};

FakeNatPmpGateway::FakeNatPmpGateway() : state_(std::make_shared<State>()) {
  std::mt19937 rng(std::random_device{}());
  // The port is fixed, so only the address can keep gateways apart. An address that is taken costs
  // one of 20 tries, each with a new socket.
  for (int attempt = 0; attempt < 20 && state_->fd < 0; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5351);
    uint32_t host =
        0x7f000000u | (std::uniform_int_distribution<uint32_t>(0x010101, 0xfefefe)(rng));
    a.sin_addr.s_addr = htonl(host);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      state_->fd = fd;
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
      state_->address = text;
    } else {
      ::close(fd);
    }
  }
  if (state_->fd < 0) throw std::runtime_error("fake NAT-PMP gateway: cannot bind port 5351");
  // The thread gets a plain pointer, which holds because the destructor joins it before the state
  // is released. It starts last, so a constructor that throws leaves no thread behind.
  state_->loop.Start([s = state_.get()] { s->serve(); });
}

FakeNatPmpGateway::~FakeNatPmpGateway() {
  state_->loop.Stop();
  ::close(state_->fd);
}

std::string FakeNatPmpGateway::Address() const { return state_->address; }

void FakeNatPmpGateway::SetExternalIp(const std::string& ip) {
  std::lock_guard lock(state_->mu);
  inet_pton(AF_INET, ip.c_str(), &state_->externalIp);
}

void FakeNatPmpGateway::SetAssignedPort(uint16_t port) {
  std::lock_guard lock(state_->mu);
  state_->assigned = port;
}

void FakeNatPmpGateway::SetGarbage(Bytes raw) {
  std::lock_guard lock(state_->mu);
  state_->garbage = std::move(raw);
}

std::vector<MappingRequest> FakeNatPmpGateway::Requests(size_t n) const {
  WaitUntil(state_->mu, state_->cv, [&] { return state_->requests.size() >= n; });
  // WaitUntil has released the mutex, so it is taken again for the copy. The list only grows, so a
  // count once reached still holds.
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

// ---- UPnP ----

struct FakeUpnpGateway::State {
  int listenFd = -1, ssdpFd = -1;
  uint16_t port = 0;
  // HTTP and SSDP have a thread each, so a slow HTTP client does not hold up searches. The second
  // is started only when its socket could be set up.
  Loop loop, ssdpLoop;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::string externalIp = "8.8.8.8";
  std::string description = kDescription;
  int failCode = 0, failCount = 0;
  std::string garbage;
  bool endless = false;
  std::vector<MappingRequest> requests;
  std::vector<uint16_t> deletions;

  std::string answer(const std::string& head, const std::string& body) {
    std::lock_guard lock(mu);
    // The path is not looked at: any GET returns the description.
    if (head.rfind("GET ", 0) == 0) return HttpAnswer(200, description);
    // The action is read from the SOAPAction header, whose value ends in "#AddPortMapping" and a
    // closing quote.
    std::string action = Between(head, "#", "\"");
    if (action == "GetExternalIPAddress") {
      return HttpAnswer(200, SoapEnvelope("<u:GetExternalIPAddressResponse "
                                          "xmlns:u=\"urn:schemas-upnp-org:service:"
                                          "WANIPConnection:1\"><NewExternalIPAddress>" +
                                          externalIp +
                                          "</NewExternalIPAddress></"
                                          "u:GetExternalIPAddressResponse>"));
    }
    if (action == "AddPortMapping" || action == "DeletePortMapping") {
      uint16_t ext =
          static_cast<uint16_t>(std::atoi(Between(body, "<NewExternalPort>", "<").c_str()));
      if (action == "DeletePortMapping") {
        deletions.push_back(ext);
      } else {
        // Recorded before the failure check, so refused attempts count as well. After
        // FailAddPortMapping(725, 1), the first request gets a 500 with code 725 and the second
        // succeeds, and Requests shows both.
        requests.push_back(
            {static_cast<uint16_t>(std::atoi(Between(body, "<NewInternalPort>", "<").c_str())), ext,
             static_cast<uint32_t>(std::atol(Between(body, "<NewLeaseDuration>", "<").c_str()))});
        if (failCount > 0) {
          --failCount;
          // This path returns early, so it has to wake the waiting test itself.
          cv.notify_all();
          return HttpAnswer(
              500, SoapEnvelope("<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</"
                                "faultstring><detail><UPnPError "
                                "xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
                                std::to_string(failCode) +
                                "</errorCode><errorDescription>refused</errorDescription></"
                                "UPnPError></detail></s:Fault>"));
        }
      }
      cv.notify_all();
      return HttpAnswer(200, SoapEnvelope("<u:" + action +
                                          "Response xmlns:u=\"urn:schemas-upnp-org:"
                                          "service:WANIPConnection:1\"/>"));
    }
    return HttpAnswer(500, SoapEnvelope("<s:Fault/>"));
  }

  void serveOne(int c) {
    std::string in;
    char buf[4096];
    // Stays npos until the headers are complete, then holds the full size of the request.
    size_t need = std::string::npos;
    while (in.size() < 65536) {
      // The five seconds apply to each read, not to the whole request. A silent client or a Stop
      // ends the connection without an answer.
      if (!loop.Wait(c, 5000)) return;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
      size_t end = in.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      if (need == std::string::npos) {
        // With the blank line at offset 100 and a Content-Length of 50, 154 bytes are needed. A
        // GET without that header counts as having no body.
        need = end + 4 +
               static_cast<size_t>(std::atoi(Between(in, "Content-Length: ", "\r\n").c_str()));
      }
      if (in.size() >= need) break;
    }
    size_t end = in.find("\r\n\r\n");
    // Reached when the size cap was hit before the headers ended.
    if (end == std::string::npos) return;
    std::string g;
    bool forever;
    {
      // The settings are copied so that the mutex is free again below: answer locks it itself, and
      // an endless send must not block the setters.
      std::lock_guard lock(mu);
      g = garbage;
      forever = endless;
    }
    std::string out = g.empty() ? answer(in.substr(0, end), in.substr(end + 4)) : g;
    // A normal answer is sent once even if `endless` is set. Garbage can repeat until a send
    // fails, which is how a client that hung up shows; MSG_NOSIGNAL makes that an error instead of
    // a SIGPIPE.
    do {
      if (::send(c, out.data(), out.size(), MSG_NOSIGNAL) < 0) return;
    } while (forever && !g.empty());
  }

  // Connections are handled one after another, so requests are recorded in the order they are
  // served.
  void serve() {
    while (loop.Wait(listenFd)) {
      int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      serveOne(c);
      ::close(c);
    }
  }

  void serveSsdp() {
    char buf[1536];
    while (ssdpLoop.Wait(ssdpFd)) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(ssdpFd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // The datagram must begin with M-SEARCH. The search target is not compared, so every search
      // gets the same gateway answer.
      if (n <= 0 || std::string_view(buf, static_cast<size_t>(n)).find("M-SEARCH") != 0) continue;
      std::string reply =
          "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\n"
          "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
          "USN: uuid:fake-gateway::urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
          "EXT:\r\nSERVER: fake UPnP/1.1\r\nLOCATION: http://127.0.0.1:" +
          std::to_string(port) + "/rootDesc.xml\r\n\r\n";
      ::sendto(ssdpFd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
};

FakeUpnpGateway::FakeUpnpGateway(bool ssdp) : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port is left at 0, so the system picks a free one and getsockname reads it back.
  if (::bind(s.listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(s.listenFd, 16) != 0 ||
      ::getsockname(s.listenFd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("fake UPnP gateway: cannot listen");
  }
  s.port = ntohs(a.sin_port);
  // The port is stored before either thread starts and does not change afterwards, so it is read
  // without the mutex.
  s.loop.Start([st = state_.get()] { st->serve(); });
  if (!ssdp) return;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Both options let this socket share port 1900 with other SSDP listeners on the machine that set
  // them too.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(1900);
  ip_mreq mreq{};
  inet_pton(AF_INET, "239.255.255.250", &mreq.imr_multiaddr);
  mreq.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
    ::close(fd);
    // Not an error: HTTP is already being served, and ssdpFd stays -1, which SsdpListening
    // reports.
    return;
  }
  s.ssdpFd = fd;
  s.ssdpLoop.Start([st = state_.get()] { st->serveSsdp(); });
}

FakeUpnpGateway::~FakeUpnpGateway() {
  // Both threads are joined before any descriptor is closed, so neither can poll a number that has
  // been reused. Stopping the SSDP loop is harmless if it never started.
  state_->loop.Stop();
  state_->ssdpLoop.Stop();
  ::close(state_->listenFd);
  if (state_->ssdpFd >= 0) ::close(state_->ssdpFd);
}

std::string FakeUpnpGateway::DescriptionUrl() const {
  return "http://127.0.0.1:" + std::to_string(state_->port) + "/rootDesc.xml";
}

bool FakeUpnpGateway::SsdpListening() const { return state_->ssdpFd >= 0; }

void FakeUpnpGateway::SetExternalIp(const std::string& ip) {
  std::lock_guard lock(state_->mu);
  state_->externalIp = ip;
}

// Replaces what is left of an earlier count, so `n` of 0 ends the failures.
void FakeUpnpGateway::FailAddPortMapping(int code, int n) {
  std::lock_guard lock(state_->mu);
  state_->failCode = code;
  state_->failCount = n;
}

void FakeUpnpGateway::SetGarbage(std::string raw, bool endless) {
  std::lock_guard lock(state_->mu);
  state_->garbage = std::move(raw);
  state_->endless = endless;
}

void FakeUpnpGateway::SetDescription(std::string xml) {
  std::lock_guard lock(state_->mu);
  state_->description = std::move(xml);
}

std::vector<MappingRequest> FakeUpnpGateway::Requests(size_t n) const {
  WaitUntil(state_->mu, state_->cv, [&] { return state_->requests.size() >= n; });
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

std::vector<uint16_t> FakeUpnpGateway::Deletions(size_t n) const {
  // Shares its condition variable with Requests, so a wake-up may be for the other list and the
  // size is checked again. Removals appear only here, whereas the NAT-PMP fake lists them among
  // its requests with lifetime 0.
  WaitUntil(state_->mu, state_->cv, [&] { return state_->deletions.size() >= n; });
  std::lock_guard lock(state_->mu);
  return state_->deletions;
}

}  // namespace lodestash::p2p::testing
