/*
 * Turns each operation of the center into an HTTP exchange and its answer into a typed result. A
 * public method builds the path and request, signs it where its route asks for that, and hands it
 * to get() or post(); both end in call(), which applies the time limit and tells success, center
 * errors and other failures apart. Methods that return tickets then run fillAttachments(), which
 * fetches absent data through TicketAttachment(). The base URL, CA file and keys are set by the
 * constructor and only read afterwards.
 */
#include "centerapi/client.h"

#include <chrono>

#include "centerapi/sign.h"
#include "http/client.h"
#include "http/request.h"
#include "util/hex.h"

namespace lodestash::centerapi {

using namespace std::chrono_literals;

namespace {

// Both limits count per exchange, not per public method. CreateTicket() answering with two
// attachments that need fetching can take up to 30 + 2 * 30 = 90 s, unless ctx ends sooner.
constexpr auto kShort = 15s;  // account, roster, release and request reads
constexpr auto kLong = 30s;   // lease and ticket calls

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// {"L1", "L2"} gives "L1,L2" and an empty list gives "". Nothing is escaped, so the list can be
// split back only if no ID holds a comma.
std::string joinIDs(const std::vector<std::string>& ids) {
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    out += ids[i];
  }
  return out;
}

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  // A non-blank character exists here, so e is valid. For "  upstream down \n" b is 2 and e is 14,
  // which keeps 14 - 2 + 1 = 13 characters.
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

Client::Client(std::string baseURL, Bytes signKey, std::string caFile)
    : base_(std::move(baseURL)), caFile_(std::move(caFile)), signKey_(std::move(signKey)) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
  // Bytes 32 to 63 hold the public half. With any other key size pubkey_ stays empty and the
  // constructor reports nothing.
  if (signKey_.size() == 64) pubkey_ = util::HexEncode(ByteView(signKey_).subspan(32));
}

std::string Client::sign(const std::vector<std::string>& parts) const {
  return Sign(signKey_, parts);
}

util::Status Client::call(const Ctx& ctx, util::Duration timeout, const std::string& method,
                          const std::string& path, const std::string* body,
                          const std::function<util::Status(const util::json::Value&)>& out) const {
  auto [cctx, cancel] = util::WithTimeout(ctx, timeout);
  http::ClientRequest req;
  req.method = method;
  req.url = base_ + path;
  if (body) {
    req.body = *body;
    req.headers.emplace_back("Content-Type", "application/json");
  }
  http::ClientOptions opts;
  opts.caFile = caFile_;
  auto res = http::Do(cctx, req, opts);
  // Placed before the first return so that every path out of call() passes it; the answer is
  // already held in res.
  cancel();
  if (!res) return res.error();  // transport errors come back unchanged
  // Any lower status counts as success, but with out set the body must be JSON. A parse or decode
  // failure is returned as it is, not as a RequestError.
  if (res->status < 300) {
    if (!out) return util::Ok();
    auto j = util::json::Parse(res->body);
    if (!j) return j.error();
    return out(*j);
  }
  RequestError e;
  e.StatusCode = res->status;
  // The trimmed raw body is the fallback text, for answers that are not the JSON envelope, such as
  // a plain-text page.
  e.Message = trim(res->body);
  auto j = util::json::Parse(res->body);
  if (j && j->is_object()) {
    auto msg = util::json::GetString(*j, "error");
    // "code" counts only next to a non-empty "error": {"code":"x"} alone keeps the raw body as
    // Message and leaves Code empty.
    if (msg && !msg->empty()) {
      e.Message = *msg;
      auto code = util::json::GetString(*j, "code");
      if (code) e.Code = *code;
    }
  }
  return MakeRequestError(std::move(e));
}

template <class Resp>
util::Result<Resp> Client::get(const Ctx& ctx, util::Duration timeout, const std::string& path) const {
  // The lambda may hold r by reference because call() runs it before returning. On failure
  // LS_TRY_STATUS returns the error and r is dropped.
  Resp r;
  LS_TRY_STATUS(call(ctx, timeout, "GET", path, nullptr,
                     [&r](const util::json::Value& j) { return ReadJSON(j, r); }));
  return r;
}

template <class Resp, class Req>
util::Result<Resp> Client::post(const Ctx& ctx, util::Duration timeout, const std::string& path,
                                const Req& req) const {
  std::string body = ToJSON(req);
  Resp r;
  LS_TRY_STATUS(call(ctx, timeout, "POST", path, &body,
                     [&r](const util::json::Value& j) { return ReadJSON(j, r); }));
  return r;
}

std::string Client::signedQuery(const std::string& keyName) const {
  // Read once: the signature covers this exact text, and a second reading could fall into the next
  // second and no longer match.
  std::string ts = std::to_string(nowUnix());
  http::QueryValues q;
  q.Add(keyName, pubkey_);
  q.Add("timestamp", ts);
  q.Add("signature", sign({pubkey_, ts}));
  return q.Encode();
}

util::Result<RegisterResponse> Client::Register(const Ctx& ctx) const {
  // The signature starts empty and is computed from the request's own fields, so what is signed is
  // what is sent. The other signed POSTs follow this pattern.
  RegisterRequest req{pubkey_, nowUnix(), ""};
  req.signature = sign({req.pubkey, std::to_string(req.timestamp)});
  return post<RegisterResponse>(ctx, kShort, "/api/v1/accounts/register", req);
}

util::Result<BalanceResponse> Client::Balance(const Ctx& ctx, const std::string& pubkey) const {
  return get<BalanceResponse>(ctx, kShort, "/api/v1/accounts/" + http::PathEscape(pubkey) + "/balance");
}

util::Result<OfficialNodesResponse> Client::OfficialNodes(const Ctx& ctx) const {
  return get<OfficialNodesResponse>(ctx, kShort, "/api/v1/official-nodes");
}

util::Result<BootstrapPeersResponse> Client::BootstrapPeers(const Ctx& ctx) const {
  return get<BootstrapPeersResponse>(ctx, kShort, "/api/v1/bootstrap-peers");
}

util::Result<std::map<std::string, int64_t>> Client::GetRanks(
    const Ctx& ctx, const std::vector<std::string>& pubkeys) const {
  if (pubkeys.empty()) return std::map<std::string, int64_t>{};
  http::QueryValues q;
  q.Add("pubkeys", joinIDs(pubkeys));
  LS_TRY(auto r, get<RanksResponse>(ctx, kShort, "/api/v1/ranks?" + q.Encode()));
  return std::move(r.ranks);
}

util::Result<OpenLeaseResponse> Client::OpenLease(const Ctx& ctx, const std::string& providerPubkey,
                                                  const std::string& providerPeerID,
                                                  const std::string& hash, int64_t blocks) const {
  OpenLeaseRequest req{pubkey_, providerPubkey, providerPeerID, hash, blocks, nowUnix(), ""};
  // The verifier must rebuild the same bytes, so the order of the parts is part of the protocol.
  // Numbers are signed as decimal text: 12 blocks become "12".
  req.signature = sign({req.requester_pubkey, req.provider_pubkey, req.provider_peer_id, req.hash,
                        std::to_string(req.blocks), std::to_string(req.timestamp)});
  return post<OpenLeaseResponse>(ctx, kLong, "/api/v1/leases/open", req);
}

namespace {
// Leaves the signature empty; each caller must fill it before posting.
LeaseActionRequest leaseAction(const std::string& pub, const std::string& leaseID) {
  return LeaseActionRequest{pub, leaseID, nowUnix(), ""};
}
}  // namespace

util::Result<ConfirmLeaseResponse> Client::ConfirmLease(const Ctx& ctx, const std::string& leaseID) const {
  auto req = leaseAction(pubkey_, leaseID);
  req.signature = sign({req.requester_pubkey, req.lease_id, std::to_string(req.timestamp)});
  return post<ConfirmLeaseResponse>(ctx, kLong, "/api/v1/leases/confirm", req);
}

util::Result<CancelLeaseResponse> Client::CancelLease(const Ctx& ctx, const std::string& leaseID) const {
  auto req = leaseAction(pubkey_, leaseID);
  req.signature = sign({req.requester_pubkey, req.lease_id, std::to_string(req.timestamp)});
  return post<CancelLeaseResponse>(ctx, kLong, "/api/v1/leases/cancel", req);
}

util::Result<CloseLeaseResponse> Client::Close(const Ctx& ctx, const std::string& leaseID) const {
  auto req = leaseAction(pubkey_, leaseID);
  req.signature = sign({req.requester_pubkey, req.lease_id, std::to_string(req.timestamp)});
  return post<CloseLeaseResponse>(ctx, kLong, "/api/v1/leases/close", req);
}

util::Result<HeartbeatResponse> Client::Heartbeat(const Ctx& ctx,
                                                  const std::vector<std::string>& leaseIDs) const {
  LeaseListRequest req{pubkey_, leaseIDs, nowUnix(), ""};
  // The IDs travel as a JSON array but are signed as one part: "L1" and "L2" become "L1,L2"
  // followed by a single zero byte. An empty list still sends a request and signs an empty part.
  req.signature = sign({req.requester_pubkey, joinIDs(leaseIDs), std::to_string(req.timestamp)});
  return post<HeartbeatResponse>(ctx, kLong, "/api/v1/leases/heartbeat", req);
}

util::Result<LeaseStatusResponse> Client::LeaseStatus(const Ctx& ctx,
                                                      const std::vector<std::string>& leaseIDs) const {
  LeaseListRequest req{pubkey_, leaseIDs, nowUnix(), ""};
  req.signature = sign({req.requester_pubkey, joinIDs(leaseIDs), std::to_string(req.timestamp)});
  return post<LeaseStatusResponse>(ctx, kLong, "/api/v1/leases/status", req);
}

util::Result<LeasesForProviderResponse> Client::LeasesForProvider(const Ctx& ctx) const {
  return get<LeasesForProviderResponse>(ctx, kLong, "/api/v1/leases?" + signedQuery("provider_pubkey"));
}

util::Result<LeasesForProviderResponse> Client::LeasesForRequester(const Ctx& ctx) const {
  return get<LeasesForProviderResponse>(ctx, kLong,
                                        "/api/v1/leases/mine?" + signedQuery("requester_pubkey"));
}

util::Result<TokenRequestResponse> Client::RequestTokens(const Ctx& ctx, const std::string& kind,
                                                         int64_t amount) const {
  TokenRequestCreateRequest req{pubkey_, kind, amount, nowUnix(), ""};
  req.signature = sign({req.pubkey, req.kind, std::to_string(req.amount), std::to_string(req.timestamp)});
  return post<TokenRequestResponse>(ctx, kShort, "/api/v1/token-requests", req);
}

util::Result<TokenRequestsResponse> Client::MyTokenRequests(const Ctx& ctx) const {
  return get<TokenRequestsResponse>(ctx, kShort, "/api/v1/token-requests?" + signedQuery("pubkey"));
}

util::Result<LatestReleaseResponse> Client::LatestRelease(const Ctx& ctx,
                                                          const std::string& currentVersion) const {
  std::string path = "/api/v1/releases/latest";
  if (!currentVersion.empty()) {
    http::QueryValues q;
    q.Add("current_version", currentVersion);
    path += "?" + q.Encode();
  }
  return get<LatestReleaseResponse>(ctx, kShort, path);
}

util::Result<ReleasesResponse> Client::AllReleases(const Ctx& ctx) const {
  return get<ReleasesResponse>(ctx, kShort, "/api/v1/releases");
}

util::Result<TicketResponse> Client::CreateTicket(const Ctx& ctx, const std::string& subject,
                                                  const std::string& body,
                                                  std::optional<AttachmentInfo> attachment) const {
  TicketCreateRequest req{pubkey_, subject, body, std::move(attachment), nowUnix(), ""};
  req.signature = sign({req.pubkey, req.subject, req.body, std::to_string(req.timestamp)});
  LS_TRY(auto r, post<TicketResponse>(ctx, kLong, "/api/v1/tickets", req));
  // Runs only once the center has accepted the ticket. A failed fetch is not reported, so the
  // caller does not take a stored ticket for a failed one and post it twice.
  fillAttachments(ctx, r.ticket);
  return r;
}

util::Result<TicketResponse> Client::AddTicketMessage(const Ctx& ctx, const std::string& ticketID,
                                                      const std::string& body,
                                                      std::optional<AttachmentInfo> attachment) const {
  TicketMessageRequest req{pubkey_, ticketID, body, std::move(attachment), nowUnix(), ""};
  // The plain ticketID is signed and only the path carries the escaped form: "S 1" is signed as it
  // stands and sent as S%201.
  req.signature = sign({req.pubkey, ticketID, req.body, std::to_string(req.timestamp)});
  LS_TRY(auto r,
         post<TicketResponse>(ctx, kLong,
                              "/api/v1/tickets/" + http::PathEscape(ticketID) + "/messages", req));
  fillAttachments(ctx, r.ticket);
  return r;
}

util::Result<TicketResponse> Client::CloseTicket(const Ctx& ctx, const std::string& ticketID) const {
  TicketCloseRequest req{pubkey_, ticketID, nowUnix(), ""};
  req.signature = sign({req.pubkey, ticketID, std::to_string(req.timestamp)});
  LS_TRY(auto r, post<TicketResponse>(
                     ctx, kLong, "/api/v1/tickets/" + http::PathEscape(ticketID) + "/close", req));
  fillAttachments(ctx, r.ticket);
  return r;
}

util::Result<TicketsResponse> Client::MyTickets(const Ctx& ctx) const {
  LS_TRY(auto r, get<TicketsResponse>(ctx, kShort, "/api/v1/tickets?" + signedQuery("pubkey")));
  // By reference, so the data lands in r. The fetches run one after another, each with its own
  // limit.
  for (auto& t : r.tickets) fillAttachments(ctx, t);
  return r;
}

util::Result<AttachmentInfo> Client::TicketAttachment(const Ctx& ctx, const std::string& ticketID,
                                                      size_t index) const {
  std::string ts = std::to_string(nowUnix());
  std::string n = std::to_string(index);
  http::QueryValues q;
  q.Add("pubkey", pubkey_);
  q.Add("timestamp", ts);
  // signedQuery() does not fit here, as the ticket ID and index are signed too. n serves both
  // signature and path, so the two agree.
  q.Add("signature", sign({pubkey_, ticketID, n, ts}));
  return get<AttachmentInfo>(ctx, kLong,
                             "/api/v1/tickets/" + http::PathEscape(ticketID) + "/messages/" + n +
                                 "/attachment?" + q.Encode());
}

// Changes t in place. The position in t.messages is the index the center is asked for, so the list
// must keep the order it arrived in.
void Client::fillAttachments(const Ctx& ctx, TicketInfo& t) const {
  for (size_t i = 0; i < t.messages.size(); ++i) {
    auto& a = t.messages[i].attachment;
    if (!a || !a->data_base64.empty()) continue;
    auto whole = TicketAttachment(ctx, t.id, i);
    // Only the data is taken over; the attachment's other fields keep the values from the ticket
    // answer.
    if (whole) a->data_base64 = std::move(whole->data_base64);
  }
}

}  // namespace lodestash::centerapi
