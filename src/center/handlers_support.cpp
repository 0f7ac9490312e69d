// User routes for token requests, releases and support tickets.
#include <algorithm>

#include "center/handlers.h"
#include "center/releases.h"
#include "center/tickets.h"
#include "selfupdate/version.h"
#include "center/token_requests.h"
#include "util/format.h"

namespace lodestash::center {

using namespace centerapi;

// An undecided request has the zero time as decided_at; it goes out as 0, so a client can test for
// 0 instead of knowing that time's Unix value.
centerapi::TokenRequestInfo toInfo(const TokenRequest& r) {
  return TokenRequestInfo{r.id, r.pubkey, r.kind, r.amount, r.status, r.reason,
                          UnixSeconds(r.requested_at),
                          IsZeroTime(r.decided_at) ? 0 : UnixSeconds(r.decided_at)};
}

centerapi::ReleaseInfo toInfo(const Release& r) {
  return ReleaseInfo{r.version, r.changelog, r.critical, UnixSeconds(r.published_at)};
}

namespace {
// Ticket answers name each attachment but leave its data out (an empty
// "data_base64"): the data comes one attachment at a time from the
// attachment routes, so no answer carries every attachment of a ticket, or
// of all tickets, again.
std::optional<AttachmentInfo> toWire(const std::optional<Attachment>& a) {
  if (!a) return std::nullopt;
  return AttachmentInfo{a->filename, a->content_type, ""};
}
}  // namespace

// The reverse of toWire except that the data is kept: this direction takes in a new attachment,
// still in base64.
std::optional<Attachment> fromWire(const std::optional<AttachmentInfo>& a) {
  if (!a) return std::nullopt;
  return Attachment{a->filename, a->content_type, a->data_base64};
}

// Messages keep the ticket's own order, and their attachments pass through toWire, so they arrive
// as name and type only.
centerapi::TicketInfo toInfo(const Ticket& t) {
  TicketInfo info{t.id, t.pubkey, t.subject, t.status, {}, UnixSeconds(t.created_at),
                  UnixSeconds(t.updated_at)};
  for (const auto& m : t.messages) {
    info.messages.push_back(TicketMessageInfo{m.from, m.body, toWire(m.attachment), UnixSeconds(m.at)});
  }
  return info;
}

void Handlers::CreateTokenRequest(Server& s, const Ctx& ctx, W& w, R& r) {
  TokenRequestCreateRequest req;
  if (!decodeSigned(ctx, w, r, req, &TokenRequestCreateRequest::pubkey,
                    [](const TokenRequestCreateRequest& q) {
                      return std::vector<std::string>{q.pubkey, q.kind, std::to_string(q.amount),
                                                      std::to_string(q.timestamp)};
                    })) {
    return;
  }
  // Needs the center:: prefix: inside this member function the bare name would find
  // Handlers::CreateTokenRequest itself. The same holds for LatestRelease, CreateTicket and
  // CloseTicket below.
  auto tr = center::CreateTokenRequest(s.ledger_, req.pubkey, req.kind, req.amount, nowTime());
  if (!tr) {
    if (util::Is(tr.error(), ErrAccountNotFound)) return writeErrorCode(w, 400, kCodeAccountNotFound, tr.error());
    if (util::Is(tr.error(), ErrInvalidAmount)) return writeErrorCode(w, 400, kCodeInvalidAmount, tr.error());
    return writeErrorCode(w, 400, kCodeBadRequest, tr.error());
  }
  s.log_("center: {} requested {} of {} tokens (request {})", tr->pubkey, tr->kind, tr->amount, tr->id);
  writeJSON(w, 200, TokenRequestResponse{toInfo(*tr)});
}

void Handlers::MyTokenRequests(Server& s, W& w, R& r) {
  std::string pub;
  if (!checkSignedQuery(w, r, "pubkey", pub)) return;
  auto list = ListTokenRequestsForAccount(s.ledger_, pub);
  if (!list) return writeError(w, 500, list.error());
  TokenRequestsResponse resp;
  for (const auto& tr : *list) resp.requests.push_back(toInfo(tr));
  writeJSON(w, 200, resp);
}

namespace {

// Newest first by publication time in Unix seconds.
void sortNewestFirst(std::vector<ReleaseInfo>& list) {
  // Times are compared in whole seconds, so two releases within the same second tie; the stable
  // sort leaves them in the order ListReleases gave.
  std::stable_sort(list.begin(), list.end(), [](const ReleaseInfo& a, const ReleaseInfo& b) {
    return a.published_at_unix > b.published_at_unix;
  });
}

}  // namespace

// Gathers the newest release, the oldest version still supported, the download address and, if the
// client names its version, the releases it has missed. A ledger error other than a missing
// release ends in 500 before anything is written, so no partial answer goes out.
void Handlers::LatestRelease(Server& s, W& w, R& r) {
  auto minVersion = s.ledger_.GetMinSupportedVersion();
  if (!minVersion) return writeError(w, 500, minVersion.error());
  LatestReleaseResponse resp;
  auto latest = center::LatestRelease(s.ledger_);
  if (latest) {
    resp.latest = toInfo(*latest);
  } else if (util::Is(latest.error(), ErrReleaseNotFound)) {
    // No release yet is a normal state, not an error: the other fields keep their defaults and the
    // time is the zero time's Unix value.
    resp.latest.published_at_unix = UnixSeconds(kZeroTime);
  } else {
    return writeError(w, 500, latest.error());
  }
  resp.min_supported_version = *minVersion;
  {
    // The lock covers just the copy of the string, so the ledger reads and the answer below do not
    // hold up a config writer.
    std::shared_lock lk(s.cfgMu_);
    resp.download_url = s.cfg_.download_url;
  }
  std::string current = r.Query().Get("current_version");
  if (!current.empty()) {
    auto all = ListReleases(s.ledger_);
    if (!all) return writeError(w, 500, all.error());
    for (const auto& rel : *all) {
      // Keeps the releases newer than the client's: with current_version 1.2.0 and releases 1.1.0,
      // 1.2.0 and 1.3.0, only 1.3.0 is listed.
      if (selfupdate::Compare(current, rel.version) < 0) resp.missed_releases.push_back(toInfo(rel));
    }
    sortNewestFirst(resp.missed_releases);
  }
  writeJSON(w, 200, resp);
}

void Handlers::Releases(Server& s, W& w, R&) {
  auto all = ListReleases(s.ledger_);
  if (!all) return writeError(w, 500, all.error());
  ReleasesResponse resp;
  for (const auto& rel : *all) resp.releases.push_back(toInfo(rel));
  sortNewestFirst(resp.releases);
  writeJSON(w, 200, resp);
}

void writeTicketError(W& w, const Error& err) {
  if (util::Is(err, ErrTicketNotFound)) return writeErrorCode(w, 404, kCodeTicketNotFound, err);
  if (util::Is(err, ErrAttachmentNotFound)) {
    return writeErrorCode(w, 404, kCodeAttachmentNotFound, err);
  }
  if (util::Is(err, ErrAccountNotFound)) return writeErrorCode(w, 400, kCodeAccountNotFound, err);
  writeErrorCode(w, 400, kCodeBadRequest, err);
}

void writeTicketAttachment(Server& s, W& w, R& r, std::string_view owner) {
  auto index = util::ParseInt64(r.PathValue("index"));
  // The negative check protects the cast to size_t below, where -1 would become a huge index.
  // Comparing with the number printed back accepts one spelling for each index: "1" passes, "01"
  // does not.
  if (!index || *index < 0 || r.PathValue("index") != std::to_string(*index)) {
    return writeErrorCode(w, 400, kCodeBadRequest, Error::New("invalid message index"));
  }
  auto a =
      GetAttachment(Handlers::ledger(s), r.PathValue("id"), static_cast<size_t>(*index), owner);
  if (!a) {
    // Only the two not-found errors go to writeTicketError, which would turn an unrelated error
    // into a 400; here a failed read is the server's own trouble and gets 500.
    if (util::Is(a.error(), ErrTicketNotFound) || util::Is(a.error(), ErrAttachmentNotFound)) {
      return writeTicketError(w, a.error());
    }
    return writeError(w, 500, a.error());
  }
  writeJSON(w, 200, AttachmentInfo{a->filename, a->content_type, a->data_base64});
}

void Handlers::CreateTicket(Server& s, const Ctx& ctx, W& w, R& r) {
  TicketCreateRequest req;
  if (!decodeSigned(ctx, w, r, req, &TicketCreateRequest::pubkey, [](const TicketCreateRequest& q) {
        return std::vector<std::string>{q.pubkey, q.subject, q.body, std::to_string(q.timestamp)};
      })) {
    return;
  }
  auto t = center::CreateTicket(s.ledger_, req.pubkey, req.subject, req.body,
                                fromWire(req.attachment), nowTime());
  if (!t) return writeTicketError(w, t.error());
  s.log_("center: {} opened ticket {}: {}", t->pubkey, t->id, util::Quote(t->subject));
  writeJSON(w, 200, TicketResponse{toInfo(*t)});
}

void Handlers::TicketMessage(Server& s, const Ctx& ctx, W& w, R& r) {
  std::string id = r.PathValue("id");
  TicketMessageRequest req;
  // The path names the ticket; the body's ticket_id is informational only.
  if (!decodeSigned(
          ctx, w, r, req, &TicketMessageRequest::pubkey, [&id](const TicketMessageRequest& q) {
            // The ID signed is the one the ticket is looked up by, so a signature made for one
            // ticket does not fit another.
            return std::vector<std::string>{q.pubkey, id, q.body, std::to_string(q.timestamp)};
          })) {
    return;
  }
  // "user" marks which side wrote the message, and the verified key goes along so that a ticket of
  // another key is refused.
  auto t = addMessage(s.ledger_, id, "user", req.body, fromWire(req.attachment), req.pubkey, nowTime());
  if (!t) return writeTicketError(w, t.error());
  writeJSON(w, 200, TicketResponse{toInfo(*t)});
}

void Handlers::CloseTicket(Server& s, const Ctx& ctx, W& w, R& r) {
  std::string id = r.PathValue("id");
  TicketCloseRequest req;
  if (!decodeSigned(ctx, w, r, req, &TicketCloseRequest::pubkey,
                    [&id](const TicketCloseRequest& q) {
                      // As in TicketMessage, the path's ID is part of the signed texts, so the
                      // signature closes that ticket and no other.
                      return std::vector<std::string>{q.pubkey, id, std::to_string(q.timestamp)};
                    })) {
    return;
  }
  auto t = center::CloseTicket(s.ledger_, id, req.pubkey, nowTime());
  if (!t) return writeTicketError(w, t.error());
  writeJSON(w, 200, TicketResponse{toInfo(*t)});
}

void Handlers::TicketAttachment(Server& s, W& w, R& r) {
  std::string pub;
  // The path's ticket ID and message index are signed with the key.
  if (!checkSignedQuery(w, r, "pubkey", pub, {r.PathValue("id"), r.PathValue("index")})) return;
  // The signer's key as owner limits the lookup to that key's tickets; another key's ticket ends
  // in 404.
  writeTicketAttachment(s, w, r, pub);
}

void Handlers::MyTickets(Server& s, W& w, R& r) {
  std::string pub;
  // The listing is for the key that signed the query, not for one merely named in it.
  if (!checkSignedQuery(w, r, "pubkey", pub)) return;
  auto list = ListTicketsForAccount(s.ledger_, pub);
  if (!list) return writeError(w, 500, list.error());
  TicketsResponse resp;
  for (const auto& t : *list) resp.tickets.push_back(toInfo(t));
  writeJSON(w, 200, resp);
}

}  // namespace lodestash::center
