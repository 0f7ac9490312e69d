/*
 * Dials other hosts back at their request, so that they learn whether they can be reached. Start
 * registers a stream handler that shares ownership of a State and runs State::serve for each
 * stream. That reads and checks the request, lets PlanDialBack choose the addresses, counts the
 * dial with take and passes it to the DialBacker. Requests can run side by side; the mutex in
 * State covers only the counters of the current time window.
 */
#include "p2p/autonat/autonat_server.h"

#include <algorithm>

#include "p2p/core/ip_scope.h"
#include "p2p/core/length_prefixed.h"
#include "util/log_limiter.h"

namespace lodestash::p2p {

struct AutoNATServer::State {
  Host* host;
  std::shared_ptr<DialBacker> dialer;
  AutoNATServerOptions opts;
  // Must stay declared after opts: members are built in the order of declaration, and this one
  // reads opts.log because `o` has been moved from by then.
  util::LogLimiter limited;

  std::mutex mu;
  util::Clock::time_point windowStart GUARDED_BY(mu);
  size_t total GUARDED_BY(mu) = 0;
  std::map<PeerId, size_t> perPeer GUARDED_BY(mu);  // at most maxTotal entries

  State(Host& h, std::shared_ptr<DialBacker> d, AutoNATServerOptions o)
      : host(&h), dialer(std::move(d)), opts(std::move(o)), limited(opts.log) {
    // The clock can be replaced through the options. The default has to be in place before
    // windowStart is read from it.
    if (!opts.now) opts.now = [] { return util::Clock::now(); };
    windowStart = opts.now();
  }

  // Counts a request of `peer`; false when a limit is reached.
  bool take(const PeerId& peer) {
    std::lock_guard lock(mu);
    auto now = opts.now();
    // A window starts with the first request after the previous one has run out, and all counts
    // restart together.
    if (now - windowStart >= opts.window) {
      windowStart = now;
      total = 0;
      perPeer.clear();
    }
    // Checked before perPeer[peer], which inserts an entry: once the total is used up, further
    // peers no longer grow the map.
    if (total >= opts.maxTotal) return false;
    size_t& n = perPeer[peer];
    // A peer over its own limit does not add to the total, so its refused requests take nothing
    // from the others.
    if (n >= opts.maxPerPeer) return false;
    ++n;
    ++total;
    return true;
  }

  void serve(const util::Context& life, StreamPtr s);
};

namespace {

// /ip4|ip6/<ip>/tcp/<port> of an address, with `ip` in place of its own;
// nullopt for anything else.
std::optional<Multiaddr> WithIp(const Multiaddr& addr, const Multiaddr::Component& ip) {
  const auto& comps = addr.Components();
  if (comps.size() < 2 || (comps[0].code != kProtoIp4 && comps[0].code != kProtoIp6) ||
      comps[1].code != kProtoTcp || addr.IsCircuit()) {
    return std::nullopt;
  }
  return Multiaddr::FromComponents({ip, comps[1]});
}

}  // namespace

// Returns either a reason in `refusal` or at least one address, the observed one first.
DialBackPlan PlanDialBack(const Multiaddr& observed, const std::vector<Multiaddr>& requested,
                          const std::set<std::string>& ownIps, size_t maxAddrs,
                          bool allowPrivateAddrs) {
  DialBackPlan plan;
  // The IP in a relayed address is the relay's, not the requester's.
  if (observed.IsCircuit()) {
    plan.refusal = "requester is behind a relay";
    return plan;
  }
  auto ip = IpOf(observed);
  // Putting the address's own IP back in checks its form and cuts it down to IP and TCP port in
  // one step.
  auto first = ip ? WithIp(observed, observed.Components()[0]) : std::nullopt;
  if (!first) {
    plan.refusal = "requester has no IP/TCP address";
    return plan;
  }
  // Allowing private addresses also lifts the check against our own IPs, so two hosts on one
  // machine can dial each other back.
  if (!allowPrivateAddrs) {
    if (!IsPublicIp(*ip)) {
      plan.refusal = "requester's address is not public";
      return plan;
    }
    if (ownIps.count(*ip)) {
      plan.refusal = "requester's address is our own";
      return plan;
    }
  }
  const Multiaddr::Component& observedIp = observed.Components()[0];
  plan.addrs.push_back(*first);
  for (const auto& a : requested) {
    if (plan.addrs.size() >= maxAddrs) break;
    auto candidate = WithIp(a, observedIp);
    if (!candidate) continue;
    if (std::find(plan.addrs.begin(), plan.addrs.end(), *candidate) != plan.addrs.end()) continue;
    plan.addrs.push_back(std::move(*candidate));
  }
  return plan;
}

void AutoNATServer::State::serve(const util::Context& life, StreamPtr s) {
  // Named members rather than a structured binding: clang before 16 cannot
  // capture a binding in the lambda below.
  auto timed = util::WithTimeout(life, opts.requestTimeout);
  auto& ctx = timed.first;
  auto& cancel = timed.second;
  const PeerId peer = s->RemotePeer();
  auto answer = [&](AutoNATStatus status, std::string text,
                    std::optional<Multiaddr> addr = std::nullopt) {
    AutoNATResponse r{status, std::move(text), std::move(addr)};
    if (!WriteLengthPrefixed(ctx, *s, EncodeAutoNATResponse(r))) return s->Reset();
    s->Close();
  };

  auto msg = ReadLengthPrefixed(ctx, *s, kAutoNATMaxMessage);
  // Without a complete request there is nothing to answer, so the stream is reset.
  if (!msg || !*msg) {
    limited("autonat-read", "autonat: request from {}: {}", peer,
            msg ? std::string("stream ended") : msg.error().Message());
    return s->Reset();
  }
  auto req = DecodeAutoNATMessage(**msg);
  if (!req || !req->dial) {
    limited("autonat-bad", "autonat: bad request from {}: {}", peer,
            req ? std::string("not a dial") : req.error().Message());
    return answer(AutoNATStatus::BadRequest, "bad request");
  }
  // Naming a peer is optional, but a name given must be that of the peer at the other end of the
  // stream.
  if (req->dial->peer && !(*req->dial->peer == peer)) {
    limited("autonat-bad", "autonat: request from {} names peer {}", peer, *req->dial->peer);
    return answer(AutoNATStatus::BadRequest, "peer id mismatch");
  }
  // Only a Private verdict stops the service; while the state is Unknown, requests are still
  // served.
  if (host->LocalReachability() == Reachability::Private) {
    return answer(AutoNATStatus::DialRefused, "service unavailable");
  }
  auto observed = Multiaddr::Parse(s->RemoteAddr());
  if (!observed) return answer(AutoNATStatus::InternalError, "no observed address");
  std::set<std::string> ownIps;
  for (const auto& a : host->Addrs()) {
    if (auto ip = IpOf(a)) ownIps.insert(*ip);
  }
  DialBackPlan plan =
      PlanDialBack(*observed, req->dial->addrs, ownIps, opts.maxDialAddrs, opts.allowPrivateAddrs);
  if (plan.addrs.empty()) return answer(AutoNATStatus::DialRefused, plan.refusal);
  // Comes after every other check, so that only requests that lead to a dial use up the limits.
  if (!take(peer)) {
    limited("autonat-limit", "autonat: refusing a dial-back for {}: too many dials", peer);
    return answer(AutoNATStatus::DialRefused, "too many dials");
  }
  // Derived from `life`, not from `ctx`, so time spent reading the request does not shorten the
  // dial.
  auto [dialCtx, cancelDial] = util::WithTimeout(life, opts.dialTimeout);
  auto reached = dialer->DialBack(dialCtx, peer, plan.addrs);
  cancelDial();
  // The dial may have taken most of the request's time: answer under a
  // fresh deadline.
  cancel();
  // Assigns through the references into `timed`, which `answer` also reads, so the reply gets the
  // new deadline.
  std::tie(ctx, cancel) = util::WithTimeout(life, opts.requestTimeout);  // `answer` uses ctx
  if (!reached) return answer(AutoNATStatus::DialError, "dial failed");
  answer(AutoNATStatus::Ok, "", *reached);
}

std::unique_ptr<AutoNATServer> AutoNATServer::Start(Host& host, std::shared_ptr<DialBacker> dialer,
                                                    AutoNATServerOptions opts) {
  StreamHandlerOptions ho;
  ho.waitForData = true;
  // The options are read here, before they are moved into the State below.
  ho.idleTimeout = opts.requestTimeout;
  ho.maxInFlight = opts.maxInFlight;
  ho.maxInFlightPerPeer = opts.maxInFlightPerPeer;
  auto state = std::make_shared<State>(host, std::move(dialer), std::move(opts));
  host.SetStreamHandler(
      kAutoNATProtocol,
      [state](const util::Context& ctx, StreamPtr s) { state->serve(ctx, std::move(s)); }, ho);
  return std::unique_ptr<AutoNATServer>(new AutoNATServer(host, std::move(state)));
}

// Uses the host, which must therefore outlive the server.
AutoNATServer::~AutoNATServer() { host_.RemoveStreamHandler(kAutoNATProtocol); }

}  // namespace lodestash::p2p
