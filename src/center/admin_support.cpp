// Admin routes for token requests, releases, the minimum version, the
// download URL and support tickets.
#include <algorithm>

#include "center/admin_types.h"
#include "center/handlers.h"
#include "center/releases.h"
#include "center/tickets.h"
#include "center/token_requests.h"
#include "util/format.h"

namespace lodestash::center {

using namespace centerapi;

// Lists the requests oldest first, so the one waiting longest is at the top. Equal times keep the
// order ListTokenRequests gave them.
void Handlers::AdminTokenRequests(Server& s, W& w, R& r) {
  if (!isAdmin(s, r)) return writeUnauthorized(w);
  auto list = ListTokenRequests(s.ledger_);
  if (!list) return writeError(w, 500, list.error());
  TokenRequestsResponse resp;
  for (const auto& tr : *list) resp.requests.push_back(toInfo(tr));
  std::stable_sort(resp.requests.begin(), resp.requests.end(),
                   [](const TokenRequestInfo& a, const TokenRequestInfo& b) {
                     return a.requested_at_unix < b.requested_at_unix;
                   });
  writeJSON(w, 200, resp);
}

void Handlers::AdminDecideTokenRequest(Server& s, const Ctx& ctx, W& w, R& r) {
  if (!isAdmin(s, r)) return writeUnauthorized(w);
  AdminDecideTokenRequestRequest req;
  if (!decodeBody(ctx, w, r, req)) return;
  // DecideTokenRequest finds the request, applies the decision and returns the updated record in
  // one call. The handler does no checks of its own beforehand; it only translates the error that
  // comes back.
  auto tr = DecideTokenRequest(s.ledger_, r.PathValue("id"), req.approve, req.reason, nowTime());
  if (!tr) {
    // Known refusals get their own status so that a client can tell them apart: 404 is kept for an
    // unknown request id, which is why a missing account is answered with 400. Whatever is not
    // recognised is a 500.
    const Error& e = tr.error();
    if (util::Is(e, ErrTokenRequestNotFound)) return writeErrorCode(w, 404, kCodeTokenRequestNotFound, e);
    if (util::Is(e, ErrTokenRequestNotPending)) return writeErrorCode(w, 409, kCodeTokenRequestNotPending, e);
    if (util::Is(e, ErrInsufficientBalance)) return writeErrorCode(w, 402, kCodeInsufficientBalance, e);
    if (util::Is(e, ErrAccountNotFound)) return writeErrorCode(w, 400, kCodeAccountNotFound, e);
    return writeError(w, 500, e);
  }
  // The id, kind, amount, key and reason come from the record that was returned, so the log shows
  // what was decided and not merely what was asked for.
  s.log_("center: admin {} token request {} ({} {} for {}), reason: {}",
         req.approve ? "approved" : "rejected", tr->id, tr->kind, tr->amount, tr->pubkey,
         util::Quote(tr->reason));
  writeJSON(w, 200, TokenRequestResponse{toInfo(*tr)});
}

void Handlers::AdminPublishRelease(Server& s, const Ctx& ctx, W& w, R& r) {
  if (!isAdmin(s, r)) return writeUnauthorized(w);
  AdminPublishReleaseRequest req;
  if (!decodeBody(ctx, w, r, req)) return;
  // The log line and the reply below are built from the record PublishRelease returns, not from
  // the request body.
  auto rel = PublishRelease(s.ledger_, req.version, req.changelog, req.critical, nowTime());
  if (!rel) return writeErrorCode(w, 400, kCodeBadRequest, rel.error());
  s.log_("center: admin published release {} (critical={})", rel->version,
         util::FormatBool(rel->critical));
  writeJSON(w, 200, toInfo(*rel));
}

// Adds only the token check; Releases writes the reply, so both routes give the same list.
void Handlers::AdminReleases(Server& s, W& w, R& r) {
  if (!isAdmin(s, r)) return writeUnauthorized(w);
  Releases(s, w, r);
}

void Handlers::AdminSetMinVersion(Server& s, const Ctx& ctx, W& w, R& r) {
  if (!isAdmin(s, r)) return writeUnauthorized(w);
  AdminSetMinVersionRequest req;
  if (!decodeBody(ctx, w, r, req)) return;
  auto st = s.ledger_.SetMinSupportedVersion(req.min_supported_version);
  if (!st) return writeError(w, 500, st.error());
  // The version text is logged in quotes, so an empty value can still be seen in the line.
  s.log_("center: admin set min supported version to {}", util::Quote(req.min_supported_version));
  writeJSON(w, 200, req);
}

void Handlers::AdminSetDownloadURL(Server& s, const Ctx& ctx, W& w, R& r) {
  if (!isAdmin(s, r)) return writeUnauthorized(w);
  AdminSetDownloadURLRequest req;
  if (!decodeBody(ctx, w, r, req)) return;
  util::Status saved;
  {
    // The lock must be exclusive because cfg_ is changed, and it stays held through Save so that
    // another config change, such as AdminPromote, cannot alter cfg_ while it is being written
    // out. AdminGetConfig reads the same field under the shared lock.
    std::unique_lock lk(s.cfgMu_);
    s.cfg_.download_url = req.download_url;
    saved = s.cfg_.Save(s.dataDir_);
  }
  if (!saved) return writeError(w, 500, saved.error());
  s.log_("center: admin set download URL to {}", util::Quote(req.download_url));
  writeJSON(w, 200, req);
}

void Handlers::AdminTickets(Server& s, W& w, R& r) {
  if (!isAdmin(s, r)) return writeUnauthorized(w);
  auto list = ListAllTickets(s.ledger_);
  if (!list) return writeError(w, 500, list.error());
  TicketsResponse resp;
  for (const auto& t : *list) resp.tickets.push_back(toInfo(t));
  // Most recently updated first, the reverse of the token request order: update times 100, 300,
  // 200 come out as 300, 200, 100. A ticket therefore moves up when its update time changes.
  std::stable_sort(resp.tickets.begin(), resp.tickets.end(),
                   [](const TicketInfo& a, const TicketInfo& b) {
                     return a.updated_at_unix > b.updated_at_unix;
                   });
  writeJSON(w, 200, resp);
}

// Only the token check happens here; writeTicketAttachment takes the path values from the request
// and writes the whole reply, errors included.
void Handlers::AdminTicketAttachment(Server& s, W& w, R& r) {
  if (!isAdmin(s, r)) return writeUnauthorized(w);
  writeTicketAttachment(s, w, r, "");
}

void Handlers::AdminTicketReply(Server& s, const Ctx& ctx, W& w, R& r) {
  if (!isAdmin(s, r)) return writeUnauthorized(w);
  AdminTicketReplyRequest req;
  if (!decodeBody(ctx, w, r, req)) return;
  // The author is fixed to "admin" here and not read from the body, so a caller cannot post under
  // another name through this route.
  auto t = addMessage(s.ledger_, r.PathValue("id"), "admin", req.body, fromWire(req.attachment), "",
                      nowTime());
  if (!t) {
    // Only an unknown ticket id is a 404. Other errors from addMessage are answered with 400 and
    // carry its own message.
    if (util::Is(t.error(), ErrTicketNotFound)) return writeErrorCode(w, 404, kCodeTicketNotFound, t.error());
    return writeErrorCode(w, 400, kCodeBadRequest, t.error());
  }
  writeJSON(w, 200, TicketResponse{toInfo(*t)});
}

void Handlers::AdminTicketStatus(Server& s, const Ctx& ctx, W& w, R& r) {
  if (!isAdmin(s, r)) return writeUnauthorized(w);
  AdminTicketStatusRequest req;
  if (!decodeBody(ctx, w, r, req)) return;
  // The accepted values are checked before the ledger is touched, so only the two known states
  // reach SetTicketStatus through this route. The comparison is exact: "Open" is refused.
  if (req.status != kTicketOpen && req.status != kTicketClosed) {
    return writeErrorCode(w, 400, kCodeBadRequest, Error::New("status must be \"open\" or \"closed\""));
  }
  auto t = SetTicketStatus(s.ledger_, r.PathValue("id"), req.status, nowTime());
  if (!t) {
    if (util::Is(t.error(), ErrTicketNotFound)) return writeErrorCode(w, 404, kCodeTicketNotFound, t.error());
    return writeErrorCode(w, 400, kCodeBadRequest, t.error());
  }
  writeJSON(w, 200, TicketResponse{toInfo(*t)});
}

// Collects usage figures from three separate ledger reads and sets them beside the configured
// bounds. The first read that fails ends the request with a 500, so the reply never contains a
// partial set of figures.
void Handlers::AdminUsage(Server& s, W& w, R& r) {
  if (!isAdmin(s, r)) return writeUnauthorized(w);
  auto grants = s.ledger_.GrantsOn(nowTime());
  if (!grants) return writeError(w, 500, grants.error());
  auto store = s.ledger_.Usage();
  if (!store) return writeError(w, 500, store.error());
  auto tickets = TicketBytesInAll(s.ledger_);
  if (!tickets) return writeError(w, 500, tickets.error());
  const LedgerSettings& set = s.ledger_.Settings();
  // Eight values of the same type are matched by position, so two of them swapped would still
  // compile and be sent under the wrong names. Keep this order in step with the fields of
  // AdminUsageResponse. The byte count of the tickets is passed on unchanged, including its -1.
  AdminUsageResponse resp{grants->grants,
                          grants->tokens,
                          set.grantsPerDay,
                          set.grantsPerAddressPerDay,
                          static_cast<int64_t>(store->usedBytes),
                          static_cast<int64_t>(store->mapBytes),
                          *tickets,
                          set.ticketBytesInAll};
  writeJSONText(w, 200, ToJSON(resp));
}

}  // namespace lodestash::center
