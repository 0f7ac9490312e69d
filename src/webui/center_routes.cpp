// The routes that reach the center through the box: the account, token
// requests and support tickets. Each runs under its own deadline counted
// from the request; failures answer through writeCenterErr.
#include "centerapi/types.h"
#include "node/status.h"
#include "webui/respond.h"
#include "webui/server.h"

namespace lodestash::webui {

namespace {

// For the economy status, token requests and the ticket list.
constexpr util::Duration kCenterTimeout = 15s;
// For opening, answering and closing a ticket; the first two may carry an attachment.
constexpr util::Duration kTicketTimeout = 30s;

// For the records that centerapi encodes; the economy status has its own encoder in node and is
// written without this.
template <class T>
void writeRecord(http::ResponseWriter& w, const T& v) {
  writeJSONText(w, 200, centerapi::ToJSON(v));
}

// Decodes a body into a center record (its unknown members ignored);
// answers 400 with the decoder's text on failure.
template <class T>
bool decodeRecord(const util::Context& ctx, http::ResponseWriter& w, http::Request& r, T& out) {
  // When this gives nothing, no answer is added here. On false, callers must likewise just return,
  // or they would write a second answer after the 400 below.
  auto body = readJSONBody(ctx, w, r);
  if (!body) return false;
  if (auto st = centerapi::ReadJSON(*body, out); !st) {
    writeError(w, 400, st.error());
    return false;
  }
  return true;
}

}  // namespace

// Keeps the order the other handlers here follow: the node first, then the deadline, then the
// call, whose error goes to writeCenterErr.
void Server::handleEconomyStatus(const util::Context& ctx, http::ResponseWriter& w,
                                 http::Request&) {
  auto n = requireNode(w);
  if (!n) return;
  const util::Context dctx = within(ctx, kCenterTimeout);
  auto eco = n->EconomyStatus(dctx);
  if (!eco) return writeCenterErr(w, eco.error());
  writeJSONText(w, 200, node::EncodeEconomyStatus(*eco));
}

void Server::handleTokenRequestCreate(const util::Context& ctx, http::ResponseWriter& w,
                                      http::Request& r) {
  auto n = requireNode(w);
  if (!n) return;
  centerapi::TokenRequestCreateRequest req;
  if (!decodeRecord(ctx, w, r, req)) return;
  // Compared exactly, so "Buy" is refused. A bad kind or amount is answered here, before any call
  // to the center.
  if (req.kind != "buy" && req.kind != "sell") {
    return writeError(w, 400, R"(kind must be "buy" or "sell")");
  }
  // Zero is refused as well as negative amounts.
  if (req.amount <= 0) return writeError(w, 400, "amount must be positive");
  // The body was read under ctx; only the call to the center runs under dctx.
  const util::Context dctx = within(ctx, kCenterTimeout);
  auto info = n->RequestTokens(dctx, req.kind, req.amount);
  if (!info) return writeCenterErr(w, info.error());
  writeRecord(w, *info);
}

void Server::handleTokenRequestsList(const util::Context& ctx, http::ResponseWriter& w,
                                     http::Request&) {
  auto n = requireNode(w);
  if (!n) return;
  const util::Context dctx = within(ctx, kCenterTimeout);
  auto list = n->MyTokenRequests(dctx);
  if (!list) return writeCenterErr(w, list.error());
  // The list is not used again, so it is moved into the response record.
  writeRecord(w, centerapi::TokenRequestsResponse{std::move(*list)});
}

void Server::handleTicketCreate(const util::Context& ctx, http::ResponseWriter& w,
                                http::Request& r) {
  auto n = requireNode(w);
  if (!n) return;
  centerapi::TicketCreateRequest req;
  if (!decodeRecord(ctx, w, r, req)) return;
  // Only empty text is refused; a subject of one space passes this check.
  if (req.subject.empty() || req.body.empty()) {
    return writeError(w, 400, "subject and body are required");
  }
  const util::Context dctx = within(ctx, kTicketTimeout);
  // The attachment is moved from, so req.attachment must not be relied on after this call.
  auto info = n->CreateTicket(dctx, req.subject, req.body, std::move(req.attachment));
  if (!info) return writeCenterErr(w, info.error());
  writeRecord(w, *info);
}

void Server::handleTicketMessage(const util::Context& ctx, http::ResponseWriter& w,
                                 http::Request& r) {
  auto n = requireNode(w);
  if (!n) return;
  centerapi::TicketMessageRequest req;
  if (!decodeRecord(ctx, w, r, req)) return;
  if (req.body.empty()) return writeError(w, 400, "body is required");
  const util::Context dctx = within(ctx, kTicketTimeout);
  // The ticket's id comes from the route's path, not from the body. It is not checked here; a
  // failure of the call goes through writeCenterErr.
  auto info = n->AddTicketMessage(dctx, r.PathValue("id"), req.body, std::move(req.attachment));
  if (!info) return writeCenterErr(w, info.error());
  writeRecord(w, *info);
}

// Reads no body: the id in the path is all it needs.
void Server::handleTicketClose(const util::Context& ctx, http::ResponseWriter& w,
                               http::Request& r) {
  auto n = requireNode(w);
  if (!n) return;
  const util::Context dctx = within(ctx, kTicketTimeout);
  auto info = n->CloseTicket(dctx, r.PathValue("id"));
  if (!info) return writeCenterErr(w, info.error());
  writeRecord(w, *info);
}

// Uses the shorter timeout, unlike the ticket routes that change something.
void Server::handleTicketsList(const util::Context& ctx, http::ResponseWriter& w, http::Request&) {
  auto n = requireNode(w);
  if (!n) return;
  const util::Context dctx = within(ctx, kCenterTimeout);
  auto list = n->MyTickets(dctx);
  if (!list) return writeCenterErr(w, list.error());
  writeRecord(w, centerapi::TicketsResponse{std::move(*list)});
}

}  // namespace lodestash::webui
