/*
 * Talks NAT-PMP to one gateway through libnatpmp. Each exchange sends a request, lets awaitAnswer
 * drive the library's retries until an answer arrives or the context ends, and passes the result
 * to a check function before any value is returned. The library object holds the pending request,
 * so mu_ is kept for the whole exchange and a second caller waits for the first to finish.
 */
#include "p2p/nat/natpmp_gateway.h"

#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>

namespace lodestash::p2p::natpmp {
namespace {

std::string ErrorText(int code) {
  switch (code) {
    case NATPMP_ERR_RECVFROM:
      return "no answer (nothing listens)";
    case NATPMP_ERR_NOGATEWAYSUPPORT:
      return "no answer";
    case NATPMP_ERR_WRONGPACKETSOURCE:
      return "answer from another address";
    case NATPMP_ERR_UNSUPPORTEDVERSION:
      return "unsupported version";
    case NATPMP_ERR_UNSUPPORTEDOPCODE:
      return "unsupported opcode";
    case NATPMP_ERR_NOTAUTHORIZED:
      return "not authorized";
    case NATPMP_ERR_NETWORKFAILURE:
      return "network failure";
    case NATPMP_ERR_OUTOFRESOURCES:
      return "out of resources";
    case NATPMP_ERR_CANNOTGETGATEWAY:
      return "no default gateway";
    default:
      return "error " + std::to_string(code);
  }
}

}  // namespace

util::Result<Mapping> CheckMappingAnswer(const natpmpresp_t& r, uint16_t internalPort,
                                         uint32_t requestedLifetime) {
  if (r.type != NATPMP_RESPTYPE_TCPPORTMAPPING) {
    return util::Error::New("nat-pmp: answer is not a TCP mapping");
  }
  if (r.pnu.newportmapping.privateport != internalPort) {
    return util::Errorf("nat-pmp: answer maps port {}, not {}", r.pnu.newportmapping.privateport,
                        internalPort);
  }
  Mapping m{r.pnu.newportmapping.mappedpublicport, r.pnu.newportmapping.lifetime};
  // A removal is requested with lifetime 0, and its answer may carry zero for both port and
  // lifetime.
  if (requestedLifetime != 0) {
    if (m.external == 0) return util::Error::New("nat-pmp: mapping without an external port");
    if (m.lifetime == 0) return util::Error::New("nat-pmp: mapping without a lifetime");
  }
  // A gateway that grants 7200 seconds for a request of 60 is reported as 60, so renewals keep the
  // caller's pace; a shorter grant of 30 stays 30.
  m.lifetime = std::min(m.lifetime, requestedLifetime);
  return m;
}

util::Result<std::string> CheckAddressAnswer(const natpmpresp_t& r) {
  if (r.type != NATPMP_RESPTYPE_PUBLICADDRESS) {
    return util::Error::New("nat-pmp: answer is not an external address");
  }
  if (r.pnu.publicaddress.addr.s_addr == 0) {
    return util::Error::New("nat-pmp: external address 0.0.0.0");
  }
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &r.pnu.publicaddress.addr, text, sizeof text);
  return std::string(text);
}

util::Result<std::unique_ptr<Gateway>> Gateway::Discover(const util::Context& ctx,
                                                         std::optional<std::string> gatewayIp) {
  std::unique_ptr<Gateway> g(new Gateway());
  in_addr forced{};
  if (gatewayIp && inet_pton(AF_INET, gatewayIp->c_str(), &forced) != 1) {
    return util::Errorf("nat-pmp: gateway {} is not an IPv4 address", *gatewayIp);
  }
  // Declared after g, so an early return releases the mutex before g is destroyed. The destructor
  // locks the same mutex and would otherwise deadlock.
  std::lock_guard lock(g->mu_);
  // The flag 1 makes the library use the given address, already in network byte order from
  // inet_pton; with 0 it looks up the default route.
  int rc = initnatpmp(&g->np_, gatewayIp ? 1 : 0, forced.s_addr);
  if (rc < 0) return util::Errorf("nat-pmp: {}", ErrorText(rc));
  in_addr gw{};
  gw.s_addr = g->np_.gateway;
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &gw, text, sizeof text);
  // Set before the first exchange because the error texts, including those of awaitAnswer, name
  // the gateway.
  g->address_ = text;
  if (sendpublicaddressrequest(&g->np_) < 0) {
    return util::Errorf("nat-pmp: send to {} failed", g->address_);
  }
  // Having a route says nothing about NAT-PMP support, so an address request serves as the probe.
  // Its result is checked and dropped; ExternalIp asks afresh.
  LS_TRY(auto r, g->awaitAnswer(ctx));
  if (auto addr = CheckAddressAnswer(r); !addr) return addr.error();
  return g;
}

Gateway::~Gateway() {
  std::lock_guard lock(mu_);
  closenatpmp(&np_);
}

// Needs a request already sent on np_. Each round lets the library read or resend, then sleeps
// until its next retry is due, the context's deadline comes or a descriptor wakes it.
util::Result<natpmpresp_t> Gateway::awaitAnswer(const util::Context& ctx) {
  for (;;) {
    natpmpresp_t r{};
    int rc = readnatpmpresponseorretry(&np_, &r);
    if (rc == 0) return r;
    if (rc != NATPMP_TRYAGAIN)
      return util::Errorf("nat-pmp: gateway {}: {}", address_, ErrorText(rc));
    timeval tv{};
    if (getnatpmprequesttimeout(&np_, &tv) < 0)
      return util::Error::New("nat-pmp: no request pending");
    // The retry time may already have passed, which would give a negative wait. A remainder of 0 s
    // and 250000 us becomes 250 ms.
    int64_t waitMs = std::max<int64_t>(0, tv.tv_sec * 1000 + tv.tv_usec / 1000);
    int ctxMs = ctx.PollTimeoutMs();
    if (ctxMs == 0) return *ctx.Err();
    // A negative ctxMs sets no cap, leaving the library's retry time as the limit.
    if (ctxMs > 0) waitMs = std::min<int64_t>(waitMs, ctxMs);
    // The second descriptor lets a cancellation end the wait early. The extra millisecond below
    // makes up for the truncation above: with 250.7 ms left, waiting 250 would wake too soon and
    // loop again for nothing.
    pollfd fds[2] = {{np_.s, POLLIN, 0}, {ctx.WakeFd(), POLLIN, 0}};
    ::poll(fds, 2, static_cast<int>(waitMs) + 1);
    if (ctx.Done()) return *ctx.Err();
  }
}

util::Result<std::string> Gateway::ExternalIp(const util::Context& ctx) {
  std::lock_guard lock(mu_);
  if (sendpublicaddressrequest(&np_) < 0)
    return util::Errorf("nat-pmp: send to {} failed", address_);
  LS_TRY(auto r, awaitAnswer(ctx));
  return CheckAddressAnswer(r);
}

util::Result<Mapping> Gateway::Map(const util::Context& ctx, uint16_t internal, uint16_t external,
                                   uint32_t lifetime) {
  std::lock_guard lock(mu_);
  if (sendnewportmappingrequest(&np_, NATPMP_PROTOCOL_TCP, internal, external, lifetime) < 0) {
    return util::Errorf("nat-pmp: send to {} failed", address_);
  }
  LS_TRY(auto r, awaitAnswer(ctx));
  // Passing the requested lifetime on tells the check whether this was a mapping or a removal.
  return CheckMappingAnswer(r, internal, lifetime);
}

}  // namespace lodestash::p2p::natpmp
