// Internal: the route handlers of the center's Server, and the conversions
// from ledger records to wire records.
#pragma once

#include "center/server.h"
#include "center/server_util.h"

namespace lodestash::center {

using W = http::ResponseWriter;
using R = http::Request;
using Ctx = util::Context;

struct Handlers {
  // accounts, roster, bootstrap peers, ranks (handlers_accounts.cpp)
  static void Register(Server& s, const Ctx& ctx, W& w, R& r);
  static void Balance(Server& s, W& w, R& r);
  static void OfficialNodes(Server& s, W& w, R& r);
  static void BootstrapPeers(Server& s, W& w, R& r);
  static void Ranks(Server& s, W& w, R& r);
  // leases (handlers_leases.cpp)
  static void OpenLease(Server& s, const Ctx& ctx, W& w, R& r);
  static void ConfirmLease(Server& s, const Ctx& ctx, W& w, R& r);
  static void CancelLease(Server& s, const Ctx& ctx, W& w, R& r);
  static void Heartbeat(Server& s, const Ctx& ctx, W& w, R& r);
  static void LeaseStatus(Server& s, const Ctx& ctx, W& w, R& r);
  static void CloseLease(Server& s, const Ctx& ctx, W& w, R& r);
  static void ProviderLeases(Server& s, W& w, R& r);
  static void RequesterLeases(Server& s, W& w, R& r);
  // token requests, releases, tickets (handlers_support.cpp)
  static void CreateTokenRequest(Server& s, const Ctx& ctx, W& w, R& r);
  static void MyTokenRequests(Server& s, W& w, R& r);
  static void LatestRelease(Server& s, W& w, R& r);
  static void Releases(Server& s, W& w, R& r);
  static void CreateTicket(Server& s, const Ctx& ctx, W& w, R& r);
  static void TicketMessage(Server& s, const Ctx& ctx, W& w, R& r);
  static void CloseTicket(Server& s, const Ctx& ctx, W& w, R& r);
  static void MyTickets(Server& s, W& w, R& r);
  static void TicketAttachment(Server& s, W& w, R& r);
  // admin (admin.cpp, admin_support.cpp)
  static bool isAdmin(const Server& s, const R& r);
  static void writeUnauthorized(W& w);
  static void AdminSetFee(Server& s, const Ctx& ctx, W& w, R& r);
  static void AdminGetConfig(Server& s, W& w, R& r);
  static void AdminAccounts(Server& s, W& w, R& r);
  static void AdminLeases(Server& s, W& w, R& r);
  static void AdminTokenRequests(Server& s, W& w, R& r);
  static void AdminDecideTokenRequest(Server& s, const Ctx& ctx, W& w, R& r);
  static void AdminPublishRelease(Server& s, const Ctx& ctx, W& w, R& r);
  static void AdminReleases(Server& s, W& w, R& r);
  static void AdminSetMinVersion(Server& s, const Ctx& ctx, W& w, R& r);
  static void AdminSetDownloadURL(Server& s, const Ctx& ctx, W& w, R& r);
  static void AdminTickets(Server& s, W& w, R& r);
  static void AdminTicketReply(Server& s, const Ctx& ctx, W& w, R& r);
  static void AdminTicketStatus(Server& s, const Ctx& ctx, W& w, R& r);
  static void AdminTicketAttachment(Server& s, W& w, R& r);
  static void AdminAdjust(Server& s, const Ctx& ctx, W& w, R& r);
  static void AdminPromote(Server& s, const Ctx& ctx, W& w, R& r);
  static void AdminDemote(Server& s, W& w, R& r);
  static void AdminUsage(Server& s, W& w, R& r);
  static void AdminPage(Server& s, W& w, R& r);

  static Ledger& ledger(Server& s) { return s.ledger_; }
  static Config& cfg(Server& s) { return s.cfg_; }
  static std::shared_mutex& cfgMu(Server& s) { return s.cfgMu_; }
  static const util::Log& log(Server& s) { return s.log_; }
  static const std::filesystem::path& dataDir(Server& s) { return s.dataDir_; }
};

// Ledger records in their wire form (times as Unix seconds).
centerapi::TokenRequestInfo toInfo(const TokenRequest& r);
centerapi::ReleaseInfo toInfo(const Release& r);
centerapi::TicketInfo toInfo(const Ticket& t);
std::optional<Attachment> fromWire(const std::optional<centerapi::AttachmentInfo>& a);

// Ticket errors: a missing (or another key's) ticket or attachment 404,
// a key without account 400 "account_not_found", everything else 400.
void writeTicketError(W& w, const Error& err);
// Answers the attachment of the path's ticket ("id") and message ("index"),
// of `owner`'s ticket when not empty, as an AttachmentInfo with its data.
void writeTicketAttachment(Server& s, W& w, R& r, std::string_view owner);

}  // namespace lodestash::center
