// Admin authentication and the admin routes for fees, configuration,
// accounts, leases, balance adjustment, the official roster and the console.
#include <algorithm>
#include <set>

#include "center/admin_types.h"
#include "center/handlers.h"
#include "http/frame_options.h"
#include "util/format.h"

namespace lodestash::embedded {
// A const at namespace scope has internal linkage by default, so extern is needed to name a page
// defined in another source file. AdminPage sends these bytes as they are.
extern const std::string_view kAdminPage;
}

namespace lodestash::center {

using namespace centerapi;

namespace {

// Compares without an early exit, so the time taken does not reveal how many
// leading bytes of a guess were right. Only the length may show.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The volatile qualifier makes every read and write of diff count, so the loop cannot be cut
  // short once a difference is known. Differences are gathered with OR: a bit set by one byte
  // stays set, and only equal strings end at 0.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

// Copies the token out under a shared lock and compares after releasing it, so a config change
// cannot alter the string halfway through the comparison. With no token configured every request
// is refused; otherwise an empty bearer value would match the empty token.
bool Handlers::isAdmin(const Server& s, const R& r) {
  std::string token;
  {
    std::shared_lock lk(s.cfgMu_);
    token = s.cfg_.admin_token;
  }
  if (token.empty()) return false;
  std::string h = r.Header("Authorization");
  // "Bearer " is 7 bytes long and must match exactly, including its case. Passing this line means
  // the header has at least 7 bytes, which keeps the substr(7) below in range; a header of exactly
  // 7 bytes gives an empty guess, which cannot equal the token, as that is not empty here.
  if (h.size() <= 6 || h.rfind("Bearer ", 0) != 0) return false;
  return constantTimeEqual(std::string_view(h).substr(7), token);
}

// Gives the same answer for a missing header, a wrong token and a center with no token set, so the
// caller does not learn which it was.
void Handlers::writeUnauthorized(W& w) {
  writeErrorCode(w, 401, kCodeUnauthorized, Error::New("missing or invalid admin token"));
}

void Handlers::AdminSetFee(Server& s, const Ctx& ctx, W& w, R& r) {
  if (!isAdmin(s, r)) return writeUnauthorized(w);
  AdminSetFeeRequest req;
  if (!decodeBody(ctx, w, r, req)) return;
  double rate = req.system_fee_rate_percent;
  // Written as a negated range test because NaN fails every comparison: rate < 0 || rate > 100
  // would let NaN through. Both ends are allowed, so 0 and 100 pass while 100.5 is refused.
  if (!(rate >= 0 && rate <= 100)) {
    return writeErrorCode(w, 400, kCodeBadRequest, Error::New("fee rate must be 0-100"));
  }
  auto st = s.ledger_.SetSystemFeeRate(rate);
  if (!st) return writeError(w, 500, st.error());
  writeJSON(w, 200, AdminSetFeeRequest{rate});
}

void Handlers::AdminGetConfig(Server& s, W& w, R& r) {
  if (!isAdmin(s, r)) return writeUnauthorized(w);
  // The fee rate lives in the ledger, not in cfg_. It is read before cfgMu_ is taken, so no ledger
  // call runs while the config is locked.
  auto fee = s.ledger_.GetSystemFeeRate();
  if (!fee) return writeError(w, 500, fee.error());
  AdminConfigResponse resp;
  {
    std::shared_lock lk(s.cfgMu_);
    const Config& c = s.cfg_;
    // The values are matched by position, so their order must follow the fields of
    // AdminConfigResponse. The roster is reported only as a count, and size() needs the cast
    // because braces reject narrowing from an unsigned type.
    resp = AdminConfigResponse{c.listen_http_port, c.grace_time, c.unit_seconds, c.rate, *fee,
                               c.bootstrap_grant_tokens, c.rebalance_reserve_time,
                               c.rebalance_reserve_pool_cap, c.first_period_time, c.holding_time,
                               c.failure_penalty_rank, c.health_grace_time,
                               static_cast<int64_t>(c.official_nodes.size()), c.download_url};
  }
  writeJSON(w, 200, resp);
}

// Joins three sources by public key: the ledger's accounts, its leases and the official roster.
// Accounts decide which rows appear; a key known only from a lease or from the roster gets no row
// of its own.
void Handlers::AdminAccounts(Server& s, W& w, R& r) {
  if (!isAdmin(s, r)) return writeUnauthorized(w);
  auto accounts = s.ledger_.ListAccounts();
  if (!accounts) return writeError(w, 500, accounts.error());
  auto leases = s.ledger_.ListAllLeases();
  if (!leases) return writeError(w, 500, leases.error());

  std::set<std::string> providers, requesters, official;
  struct Seen {
    Time opened;
    std::string peer;
  };
  std::map<std::string, Seen> lastPeer;
  // Leases are not filtered by status, so an account still counts as provider or requester through
  // a lease that is no longer active.
  for (const auto& l : *leases) {
    providers.insert(l.provider_pubkey);
    requesters.insert(l.requester_pubkey);
    // A lease without a peer id still marks its provider above, but it must not replace a known
    // peer id with an empty one.
    if (l.provider_peer_id.empty()) continue;
    auto it = lastPeer.find(l.provider_pubkey);
    // Keeps the peer id of the most recently opened lease. For leases opened at 10 (peer A), 30
    // (peer B) and 20 (peer C), B replaces A and C is passed over. On equal times the first one
    // seen stays.
    if (it == lastPeer.end() || l.opened_at > it->second.opened) {
      lastPeer[l.provider_pubkey] = Seen{l.opened_at, l.provider_peer_id};
    }
  }
  {
    // The roster keys are copied into a set, so the lock is held only for the copy and not while
    // the rows are built.
    std::shared_lock lk(s.cfgMu_);
    for (const auto& n : s.cfg_.official_nodes) official.insert(n.pubkey);
  }
  AdminAccountsResponse resp;
  for (const auto& [pub, a] : *accounts) {  // the map iterates in byte order of the keys
    // The two internal accounts are reported as totals beside the list and skipped as rows, so
    // they do not appear among the users' accounts.
    if (pub == kSystemAccount) {
      resp.system_fee_balance = a.spendable;
      continue;
    }
    if (pub == kRebalanceReserveAccount) {
      resp.rebalance_reserve_balance = a.spendable;
      continue;
    }
    AdminAccountInfo info{pub, a.spendable, a.PendingTotal(), a.rank, official.count(pub) > 0,
                          providers.count(pub) > 0, requesters.count(pub) > 0, ""};
    auto it = lastPeer.find(pub);
    if (it != lastPeer.end()) info.last_known_provider_peer_id = it->second.peer;
    resp.accounts.push_back(std::move(info));
  }
  writeJSONText(w, 200, ToJSON(resp));
}

void Handlers::AdminLeases(Server& s, W& w, R& r) {
  if (!isAdmin(s, r)) return writeUnauthorized(w);
  auto leases = s.ledger_.ListAllLeases();
  if (!leases) return writeError(w, 500, leases.error());
  std::vector<Lease> sorted = std::move(*leases);
  // Oldest lease first; the stable sort keeps the ledger's order for leases opened at the same
  // time, so repeated calls do not shuffle them.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Lease& a, const Lease& b) { return a.opened_at < b.opened_at; });
  AdminLeasesResponse resp;
  for (const auto& l : sorted) {
    // The deposit sum covers every lease, the reserve sum only pending ones. A pending lease with
    // deposit 100 and reserve 20 plus an active one with 50 and 10 give sums of 150 and 20.
    resp.sum_deposit_remaining += l.deposit_remaining;
    if (l.status == kLeasePending) resp.sum_reserve_contribution += l.reserve_contribution;
    resp.leases.push_back(AdminLeaseInfo{l.id, l.requester_pubkey, l.provider_pubkey, l.hash,
                                         l.blocks, l.deposit_remaining, l.reserve_contribution,
                                         l.first_period_payment, l.first_period_remaining,
                                         l.grace_time, l.status, FormatLedgerTime(l.last_settled_at),
                                         FormatLedgerTime(l.opened_at)});
  }
  writeJSONText(w, 200, ToJSON(resp));
}

// Checks the whole body before touching the ledger, so a refused request changes no balance. The
// amount is signed: a positive one adds to the account and a negative one takes away.
void Handlers::AdminAdjust(Server& s, const Ctx& ctx, W& w, R& r) {
  if (!isAdmin(s, r)) return writeUnauthorized(w);
  std::string pub = r.PathValue("pubkey");
  auto body = readBody(ctx, w, r);
  if (!body) return;
  auto j = util::json::Parse(*body);
  if (!j) return writeErrorCode(w, 400, kCodeBadRequest, j.error());
  auto amount = util::json::GetInt(*j, "amount");
  if (!amount) return writeErrorCode(w, 400, kCodeBadRequest, amount.error());
  auto reason = util::json::GetString(*j, "reason");
  if (!reason) return writeErrorCode(w, 400, kCodeBadRequest, reason.error());
  if (*amount == 0) return writeErrorCode(w, 400, kCodeBadRequest, Error::New("amount must be nonzero"));
  // The reason is not handed to AdjustBalance; it is kept in the log line below, which is why an
  // empty one is refused.
  if (reason->empty()) return writeErrorCode(w, 400, kCodeBadRequest, Error::New("reason is required"));
  auto acct = s.ledger_.AdjustBalance(pub, *amount);
  if (!acct) {
    if (util::Is(acct.error(), ErrAccountNotFound)) {
      return writeErrorCode(w, 404, kCodeAccountNotFound, acct.error());
    }
    return writeError(w, 500, acct.error());
  }
  // The {:+d} format prints the sign, so 500 appears as +500 and cannot be mistaken for a new
  // balance. The reason is free text from the request and is therefore quoted.
  s.log_("center: admin adjusted {} by {:+d} (reason: {}) -> new balance {}", pub, *amount,
         util::Quote(*reason), acct->spendable);
  util::json::Writer out;
  out.BeginObject().Key("spendable").Int(acct->spendable).EndObject();
  writeJSONText(w, 200, out.Take());
}

void Handlers::AdminPromote(Server& s, const Ctx& ctx, W& w, R& r) {
  if (!isAdmin(s, r)) return writeUnauthorized(w);
  OfficialNodeInfo entry;
  if (!decodeBody(ctx, w, r, entry)) return;
  if (entry.pubkey.empty() || entry.peer_id.empty() || entry.multiaddrs.empty()) {
    return writeErrorCode(w, 400, kCodeBadRequest,
                          Error::New("pubkey, peer_id, and at least one multiaddr are required"));
  }
  OfficialNodesResponse resp;
  util::Status saved;
  {
    // One exclusive lock covers the change, the save and the copy for the reply, so two roster
    // changes cannot mix their writes and the reply shows the roster this call produced. The reply
    // itself is sent after the lock is released, so a slow client does not hold up other users of
    // the config.
    std::unique_lock lk(s.cfgMu_);
    s.cfg_.UpsertOfficialNode(OfficialNodeEntry{entry.pubkey, entry.peer_id, entry.multiaddrs});
    saved = s.cfg_.Save(s.dataDir_);
    for (const auto& n : s.cfg_.official_nodes) {
      resp.nodes.push_back(OfficialNodeInfo{n.pubkey, n.peer_id, n.multiaddrs});
    }
  }
  if (!saved) return writeError(w, 500, saved.error());
  s.log_("center: admin promoted {} (peer {}) to official", entry.pubkey, entry.peer_id);
  writeJSON(w, 200, resp);
}

void Handlers::AdminDemote(Server& s, W& w, R& r) {
  if (!isAdmin(s, r)) return writeUnauthorized(w);
  std::string pub = r.PathValue("pubkey");
  bool removed;
  util::Status saved;
  {
    std::unique_lock lk(s.cfgMu_);
    removed = s.cfg_.RemoveOfficialNode(pub);
    // The config is saved only if an entry was removed. When nothing was, the 404 below returns
    // before saved is looked at.
    if (removed) saved = s.cfg_.Save(s.dataDir_);
  }
  if (!removed) {
    return writeErrorCode(w, 404, kCodeBadRequest,
                          util::Errorf("pubkey {} is not an official node", util::Quote(pub)));
  }
  if (!saved) return writeError(w, 500, saved.error());
  s.log_("center: admin demoted {} from official", pub);
  writeJSONText(w, 200, R"({"ok":true})");
}

// A browser that opens a page sends no bearer token, so none is asked for here. The routes above
// check the token on each call.
void Handlers::AdminPage(Server&, W& w, R&) {
  std::string_view page = embedded::kAdminPage;
  if (page.empty()) return http::WritePlainError(w, 500, "admin page unavailable");
  // The console's buttons move tokens and change the roster: no other site
  // may frame it and get an operator's clicks on them.
  http::SetFrameAncestors(w, http::FrameAncestors::kNone);
  w.SetHeader("Content-Type", "text/html; charset=utf-8");
  w.SetHeader("Content-Length", std::to_string(page.size()));
  w.WriteHeader(200);
  (void)w.Write(page);
}

}  // namespace lodestash::center
