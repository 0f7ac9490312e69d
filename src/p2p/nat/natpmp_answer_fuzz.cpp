// libFuzzer target: a NAT-PMP gateway's answer to a mapping request, decoded
// by libnatpmp (over a real UDP exchange on loopback, since libnatpmp reads
// from its own socket) and checked by CheckMappingAnswer/CheckAddressAnswer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include "p2p/nat/natpmp_gateway.h"

using namespace lodestash::p2p::natpmp;

namespace {

struct Fixture {
  int gateway = -1;  // the fake gateway's socket on 127.x.y.z:5351
  natpmp_t np{};
  Fixture() {
    std::mt19937 rng(std::random_device{}());
    sockaddr_in a{};
    for (int i = 0; i < 50 && gateway < 0; ++i) {
      int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      a = {};
      a.sin_family = AF_INET;
      a.sin_port = htons(kNatPmpPort);
      a.sin_addr.s_addr =
          htonl(0x7f000000u | std::uniform_int_distribution<uint32_t>(0x010101, 0xfefefe)(rng));
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
        gateway = fd;
      else
        ::close(fd);
    }
    if (gateway < 0 || initnatpmp(&np, 1, a.sin_addr.s_addr) < 0) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture f;
  if (size > 64) return 0;
  bool mapping = size >= 16;  // the length of a mapping answer
  if (mapping)
    sendnewportmappingrequest(&f.np, NATPMP_PROTOCOL_TCP, 4321, 4321, 60);
  else
    sendpublicaddressrequest(&f.np);
  uint8_t req[16];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  if (::recvfrom(f.gateway, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&from), &len) < 0) {
    std::abort();
  }
  ::sendto(f.gateway, data, size, 0, reinterpret_cast<sockaddr*>(&from), len);
  pollfd p{f.np.s, POLLIN, 0};
  ::poll(&p, 1, 1000);
  natpmpresp_t r{};
  if (readnatpmpresponseorretry(&f.np, &r) == 0) {
    if (mapping) {
      if (auto m = CheckMappingAnswer(r, 4321, 60)) {
        if (m->external == 0 || m->lifetime > 60) __builtin_trap();
      }
    } else {
      (void)CheckAddressAnswer(r);
    }
  }
  // Drop the pending request so the next input starts afresh.
  f.np.has_pending_request = 0;
  return 0;
}
