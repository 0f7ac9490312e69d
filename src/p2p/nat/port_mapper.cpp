/*
 * Keeps one external TCP port mapped from a worker thread. The loop discovers a gateway, maps and
 * renews through it, and starts over with discovery after repeated failures; report passes on
 * changes of address. mu_ guards the state shared with Mapped and Close and is released during
 * network calls and callbacks. Close stops and joins the worker first, then removes the mapping
 * with the gateway and port the worker left behind.
 */
#include "p2p/nat/port_mapper.h"

#include <random>

#include "p2p/core/ip_scope.h"
#include "p2p/nat/natpmp_gateway.h"

namespace lodestash::p2p {

// Exactly one pointer is set, and the code picks the protocol by testing pmp, so igd may be used
// just when pmp is null.
struct PortMapper::Gateway {
  std::unique_ptr<natpmp::Gateway> pmp;
  std::unique_ptr<upnp::Gateway> igd;
  std::string Name() const {
    return pmp ? "NAT-PMP gateway " + pmp->Address() : "UPnP gateway " + igd->Address();
  }
};

namespace {

// Tries for another external port after a conflict.
constexpr int kPortTries = 4;
// Renewals that may fail in a row before the mapping counts as lost.
constexpr int kMaxFailures = 3;

uint16_t RandomPort() {
  static thread_local std::mt19937 rng(std::random_device{}());
  return static_cast<uint16_t>(std::uniform_int_distribution<int>(10000, 65534)(rng));
}

}  // namespace

std::unique_ptr<PortMapper> PortMapper::Start(PortMapperOptions opts) {
  std::unique_ptr<PortMapper> m(new PortMapper(std::move(opts)));
  // Started after construction, so the loop sees a complete object. The raw pointer stays valid
  // because the destructor joins the thread through Close.
  m->thread_ = std::thread([p = m.get()] { p->loop(); });
  return m;
}

PortMapper::PortMapper(PortMapperOptions opts)
    : opts_(std::move(opts)), ctx_(util::Context::Background()) {
  std::tie(ctx_, cancel_) = util::WithCancel(util::Context::Background());
}

PortMapper::~PortMapper() { Close(); }

std::vector<Multiaddr> PortMapper::Mapped() const {
  std::lock_guard lock(mu_);
  return mapped_;
}

void PortMapper::report(std::vector<Multiaddr> addrs) {
  {
    std::lock_guard lock(mu_);
    if (addrs == mapped_) return;
    mapped_ = addrs;
  }
  // Called with mu_ released, so the callback can call Mapped() without deadlocking.
  if (opts_.onMapped) opts_.onMapped(std::move(addrs));
}

bool PortMapper::sleep(util::Duration d) {
  std::unique_lock lock(mu_);
  // The predicate covers spurious wakeups and a Close that came before the wait. wait_for returns
  // its value, hence the negation.
  return !cv_.wait_for(lock, d, [&] { return closed_; });
}

std::unique_ptr<PortMapper::Gateway> PortMapper::discover(const util::Context& ctx) {
  std::vector<std::string> why;
  if (opts_.natpmp) {
    // NAT-PMP answers at once or not at all: a small part of the budget.
    auto [c, cancel] = util::WithTimeout(ctx, std::chrono::seconds(2));
    auto g = natpmp::Gateway::Discover(c, opts_.natpmpGateway);
    if (g) return std::make_unique<Gateway>(Gateway{std::move(*g), nullptr});
    why.push_back(g.error().Message());
  }
  if (opts_.upnp && !ctx.Done()) {
    auto g = upnp::Gateway::Discover(ctx, opts_.upnpOptions);
    if (g) return std::make_unique<Gateway>(Gateway{nullptr, std::move(*g)});
    why.push_back(g.error().Message());
  }
  // Tests the mapper's own context and not the timed one: running out of discovery time is logged,
  // while shutting down stays silent.
  if (!ctx_.Done()) {
    opts_.log("nat: no UPnP or NAT-PMP gateway found, port mapping off ({})", fmt::join(why, "; "));
  }
  return nullptr;
}

util::Result<Multiaddr> PortMapper::map(const util::Context& ctx, Gateway& gw) {
  uint16_t external;
  {
    std::lock_guard lock(mu_);
    external = external_;
  }
  const bool renewal = external != 0;
  // A renewal asks for the port already held, so the reported address stays the same if the
  // gateway agrees.
  uint16_t want = renewal ? external : opts_.port;
  // Whole seconds, rounded up: 0 would mean "remove" (NAT-PMP) or "forever" (UPnP).
  auto lease = static_cast<uint32_t>(
      std::chrono::ceil<std::chrono::seconds>(std::max(opts_.lease, util::Duration(1))).count());
  std::string ip;
  if (gw.pmp) {
    // The gateway picks the external port; ours is only a wish.
    LS_TRY(auto m, gw.pmp->Map(ctx, opts_.port, want, lease));
    want = m.external;
    LS_TRY(ip, gw.pmp->ExternalIp(ctx));
  } else {
    // At most four requests are made, and the switch to a permanent lease counts as one of them.
    // If the listen port and three random ports all conflict, the fourth error is returned.
    for (int i = 0;; ++i) {
      auto st = gw.igd->AddPortMapping(ctx, want, opts_.port, lease);
      if (st) break;
      // Null when the failure is not a UPnP action error; another port or lease would not help
      // then.
      const auto* code = st.error().As<upnp::ActionError>();
      if (i + 1 >= kPortTries || !code) return st.error();
      // Zero asks for a permanent lease. The test for a non-zero lease stops the same fallback
      // from being repeated, and since lease is local, the next renewal tries a limited one again.
      if (code->code == upnp::kUpnpOnlyPermanentLeases && lease != 0) {
        lease = 0;
      } else if (code->code == upnp::kUpnpConflict && !renewal) {
        want = RandomPort();
      } else {
        return st.error();
      }
    }
    LS_TRY(ip, gw.igd->ExternalIp(ctx));
  }
  {
    // Stored before the address is judged, so Close can remove a mapping whose external address is
    // refused below.
    std::lock_guard lock(mu_);
    external_ = want;
  }
  if (!opts_.allowPrivateExternal && !IsPublicIp(ip)) {
    return util::Errorf("nat: the gateway's external address {} is not public", ip);
  }
  return Multiaddr::Parse(fmt::format("/ip4/{}/tcp/{}", ip, want));
}

void PortMapper::loop() {
  for (;;) {
    std::unique_ptr<Gateway> gw;
    {
      auto [ctx, cancel] = util::WithTimeout(ctx_, opts_.discoverTimeout);
      gw = discover(ctx);
    }
    if (!gw) return;  // idle until Close
    // Ownership moves to gateway_ so that Close can use it. g stays valid because this thread
    // alone resets gateway_ while it runs, and Close takes it after the join.
    Gateway* g = gw.get();
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      gateway_ = std::move(gw);
      external_ = 0;
    }
    int failures = 0;
    for (;;) {
      auto [ctx, cancel] = util::WithTimeout(ctx_, opts_.discoverTimeout);
      auto addr = map(ctx, *g);
      // Cancellation makes map fail too, so this comes before the result is counted as a failure.
      if (ctx_.Done()) return;
      if (addr) {
        if (failures > 0 || Mapped().empty()) {
          opts_.log("nat: port {} mapped to {} by the {}", opts_.port, *addr, g->Name());
        }
        failures = 0;
        report({*addr});
      } else if (++failures == 1 || failures >= kMaxFailures) {
        opts_.log("nat: mapping port {} on the {} failed: {}", opts_.port, g->Name(), addr.error());
      }
      if (failures >= kMaxFailures) break;
      // With the default lease of 60 seconds this renews every 20, so one failed renewal leaves
      // time for another try before the mapping runs out.
      if (!sleep(opts_.lease / 3)) return;
    }
    // Lost: forget it, look again later.
    report({});
    {
      std::lock_guard lock(mu_);
      gateway_.reset();
      external_ = 0;
    }
    if (!sleep(opts_.retryInterval)) return;
  }
}

// The order matters: closed_ and the notify end a sleep, cancel_ ends a network call, and the join
// makes sure the worker no longer touches the gateway. Must not be called from onMapped on the
// worker thread, which would then join itself.
void PortMapper::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  cv_.notify_all();
  cancel_();
  if (thread_.joinable()) thread_.join();
  std::unique_ptr<Gateway> gw;
  uint16_t external;
  bool reported;
  {
    std::lock_guard lock(mu_);
    gw = std::move(gateway_);
    external = external_;
    reported = !mapped_.empty();
  }
  if (gw && external != 0) {
    // ctx_ is already cancelled here, so the removal needs a fresh context with its own time
    // limit.
    auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), opts_.closeTimeout);
    auto removed = gw->pmp ? gw->pmp->Map(ctx, opts_.port, external, 0).ok()
                           : gw->igd->DeletePortMapping(ctx, external).ok();
    if (!removed) opts_.log("nat: could not remove the mapping of port {}", opts_.port);
  }
  // Runs after the join, so no later report from the worker can follow the empty list.
  if (reported) report({});
}

}  // namespace lodestash::p2p
