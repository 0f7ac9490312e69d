// The center's wire records, shared by the service and the box client. Each
// record has WriteJSON (members in the documented order, with the documented
// omissions) and ReadJSON (unknown members ignored, missing ones zero).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace lodestash::centerapi {

// ---- accounts ----
struct RegisterRequest {
  std::string pubkey;
  int64_t timestamp = 0;
  // Written last in every request that carries one. ReadJSON only copies the text, so verifying it
  // is up to the caller.
  std::string signature;
};
struct RegisterResponse {
  // The in-class defaults matter throughout these records: a freshly declared record starts from
  // defined values before ReadJSON runs.
  bool created = false;
  int64_t spendable = 0;
};
struct BalanceResponse {
  int64_t spendable = 0;
  int64_t pending_deposits_total = 0;
};

// ---- leases ----
struct OpenLeaseRequest {
  std::string requester_pubkey;
  std::string provider_pubkey;
  std::string provider_peer_id;
  std::string hash;
  // Signed, so a negative count can be parsed; callers have to check the range.
  int64_t blocks = 0;
  int64_t timestamp = 0;
  std::string signature;
};
// The three amounts are separate members, and nothing in the JSON code relates or adds them up.
struct OpenLeaseResponse {
  std::string lease_id;
  int64_t deposit = 0;
  int64_t reserve = 0;
  int64_t first_period = 0;
  std::string status;
};
// Body of confirm, cancel and close.
struct LeaseActionRequest {
  std::string requester_pubkey;
  std::string lease_id;
  int64_t timestamp = 0;
  std::string signature;
};
using ConfirmLeaseRequest = LeaseActionRequest;
using CancelLeaseRequest = LeaseActionRequest;
using CloseLeaseRequest = LeaseActionRequest;
struct ConfirmLeaseResponse {
  std::string status;
  int64_t last_known_good_unix = 0;
};
// Both cancel and close answer with this type under alias names. Being the same type, they cannot
// have different overloads.
struct RefundResponse {
  int64_t refund = 0;
};
using CancelLeaseResponse = RefundResponse;
using CloseLeaseResponse = RefundResponse;
// Body of heartbeat and lease status.
struct LeaseListRequest {
  std::string requester_pubkey;
  // Reading replaces the whole list. An empty list is written as [], not left out.
  std::vector<std::string> lease_ids;
  int64_t timestamp = 0;
  std::string signature;
};
using HeartbeatRequest = LeaseListRequest;
using LeaseStatusRequest = LeaseListRequest;
// The short per-lease answer. LeaseStatus below is the fuller record with hash and requester, and
// the two have separate JSON forms.
struct LeaseStatusResult {
  std::string lease_id;
  std::string status;
  int64_t deposit_remaining = 0;
};
using LeaseHeartbeatResult = LeaseStatusResult;
struct LeaseResultsResponse {
  // LeaseStatusResponse is an alias of this struct, so despite its name it holds LeaseStatusResult
  // entries, not LeaseStatus ones.
  std::vector<LeaseStatusResult> results;
};
using HeartbeatResponse = LeaseResultsResponse;
using LeaseStatusResponse = LeaseResultsResponse;
struct LeaseStatus {
  std::string lease_id;
  std::string hash;
  std::string requester_pubkey;
  std::string status;
  int64_t deposit_remaining = 0;
  std::string provider_peer_id;  // omitted when empty
};
struct LeasesForProviderResponse {
  // Reading appends to the vector, so start from a fresh record; the same goes for the other lists
  // of records.
  std::vector<LeaseStatus> leases;
};

// ---- roster, bootstrap, ranks ----
struct OfficialNodeInfo {
  std::string pubkey;
  std::string peer_id;
  // Kept as plain strings; reading does not parse or check the addresses.
  std::vector<std::string> multiaddrs;
};
struct OfficialNodesResponse {
  std::vector<OfficialNodeInfo> nodes;
};
struct BootstrapPeerInfo {
  std::string peer_id;
  std::vector<std::string> multiaddrs;
};
struct BootstrapPeersResponse {
  std::vector<BootstrapPeerInfo> peers;
};
struct RanksResponse {
  // An ordered map, which is what makes the written key order repeatable. Replacing it with an
  // unordered one would change the output text.
  std::map<std::string, int64_t> ranks;
};

// ---- token requests ----
struct TokenRequestCreateRequest {
  std::string pubkey;
  std::string kind;
  int64_t amount = 0;
  int64_t timestamp = 0;
  std::string signature;
};
struct TokenRequestInfo {
  std::string id;
  std::string pubkey;
  std::string kind;
  int64_t amount = 0;
  // Plain text rather than an enum, so an unknown status is read without error and has to be
  // handled by the code that uses it.
  std::string status;
  std::string reason;  // omitted when empty
  int64_t requested_at_unix = 0;
  int64_t decided_at_unix = 0;  // omitted when 0 (undecided)
};
struct TokenRequestResponse {
  // A single record in an object of its own, where TokenRequestsResponse holds a list under
  // "requests".
  TokenRequestInfo request;
};
struct TokenRequestsResponse {
  std::vector<TokenRequestInfo> requests;
};

// ---- releases ----
struct ReleaseInfo {
  std::string version;
  std::string changelog;
  bool critical = false;
  // Not part of AdminPublishReleaseRequest, so it has to be filled in by whoever turns that
  // request into a ReleaseInfo.
  int64_t published_at_unix = 0;
};
struct ReleasesResponse {
  std::vector<ReleaseInfo> releases;
};
struct LatestReleaseResponse {
  // Always written, even if default-built, because it is not optional. A reader sees empty strings
  // and zeros rather than a missing member.
  ReleaseInfo latest;
  std::string min_supported_version;
  std::string download_url;
  std::vector<ReleaseInfo> missed_releases;  // omitted when empty
};

// ---- tickets ----
struct AttachmentInfo {
  std::string filename;
  std::string content_type;
  // The encoded text as it travels. Code that needs the bytes must decode it, and code that fills
  // it must encode first.
  std::string data_base64;
};
struct TicketCreateRequest {
  std::string pubkey;
  std::string subject;
  std::string body;
  std::optional<AttachmentInfo> attachment;  // omitted when none
  int64_t timestamp = 0;
  std::string signature;
};
struct TicketMessageRequest {
  std::string pubkey;
  std::string ticket_id;  // informational: the path names the ticket
  std::string body;
  // An engaged optional with empty strings is still written as an object, so use nullopt to send
  // no attachment.
  std::optional<AttachmentInfo> attachment;
  int64_t timestamp = 0;
  std::string signature;
};
struct TicketCloseRequest {
  std::string pubkey;
  std::string ticket_id;
  int64_t timestamp = 0;
  std::string signature;
};
struct TicketMessageInfo {
  std::string from;
  std::string body;
  // The same attachment type as in the requests, so a change to AttachmentInfo affects both
  // directions of ticket traffic.
  std::optional<AttachmentInfo> attachment;
  int64_t at_unix = 0;
};
struct TicketInfo {
  std::string id;
  std::string pubkey;
  std::string subject;
  std::string status;
  // Written in vector order and read back in the same order; neither side sorts by at_unix.
  std::vector<TicketMessageInfo> messages;
  int64_t created_at_unix = 0;
  int64_t updated_at_unix = 0;
};
struct TicketResponse {
  TicketInfo ticket;
};
struct TicketsResponse {
  std::vector<TicketInfo> tickets;
};

// ---- admin requests ----
struct AdminSetFeeRequest {
  // Stored as given, with no limit to a range such as 0 to 100.
  double system_fee_rate_percent = 0;
};
struct AdminConfigResponse {
  // An int64_t like the other whole numbers, so a value outside the valid port range still parses.
  int64_t listen_http_port = 0;
  int64_t grace_time = 0;
  int64_t unit_seconds = 0;
  int64_t rate = 0;
  double system_fee_rate_percent = 0;
  int64_t bootstrap_grant_tokens = 0;
  int64_t rebalance_reserve_time = 0;
  int64_t rebalance_reserve_pool_cap = 0;
  int64_t first_period_time = 0;
  int64_t holding_time = 0;
  int64_t failure_penalty_rank = 0;
  // A double, unlike grace_time above; assigning it to an integer would drop the fraction.
  double health_grace_time = 0;
  int64_t official_node_count = 0;
  std::string download_url;
};
struct AdminSetDownloadURLRequest {
  std::string download_url;
};
struct AdminSetMinVersionRequest {
  std::string min_supported_version;
};
struct AdminDecideTokenRequestRequest {
  // Defaults to false, so a decision record that nobody has filled in is a refusal, not an
  // approval.
  bool approve = false;
  std::string reason;
};
struct AdminPublishReleaseRequest {
  std::string version;
  std::string changelog;
  bool critical = false;
};
struct AdminTicketReplyRequest {
  std::string body;
  // Same optional form as in the user-side ticket records.
  std::optional<AttachmentInfo> attachment;
};
struct AdminTicketStatusRequest {
  std::string status;
};

// ---- JSON forms ----
#define LODESTASH_CENTERAPI_JSON(T)                    \
  void WriteJSON(util::json::Writer& w, const T& v);   \
  util::Status ReadJSON(const util::json::Value& j, T& v);
// Each use declares both overloads, and the macro brings its own semicolons. A new record needs a
// line here and two definitions in types.cpp; a line without them compiles but fails at link time
// once used.
LODESTASH_CENTERAPI_JSON(RegisterRequest)
LODESTASH_CENTERAPI_JSON(RegisterResponse)
LODESTASH_CENTERAPI_JSON(BalanceResponse)
LODESTASH_CENTERAPI_JSON(OpenLeaseRequest)
LODESTASH_CENTERAPI_JSON(OpenLeaseResponse)
LODESTASH_CENTERAPI_JSON(LeaseActionRequest)
LODESTASH_CENTERAPI_JSON(ConfirmLeaseResponse)
LODESTASH_CENTERAPI_JSON(RefundResponse)
LODESTASH_CENTERAPI_JSON(LeaseListRequest)
LODESTASH_CENTERAPI_JSON(LeaseStatusResult)
LODESTASH_CENTERAPI_JSON(LeaseResultsResponse)
LODESTASH_CENTERAPI_JSON(LeaseStatus)
LODESTASH_CENTERAPI_JSON(LeasesForProviderResponse)
LODESTASH_CENTERAPI_JSON(OfficialNodeInfo)
LODESTASH_CENTERAPI_JSON(OfficialNodesResponse)
LODESTASH_CENTERAPI_JSON(BootstrapPeerInfo)
LODESTASH_CENTERAPI_JSON(BootstrapPeersResponse)
LODESTASH_CENTERAPI_JSON(RanksResponse)
LODESTASH_CENTERAPI_JSON(TokenRequestCreateRequest)
LODESTASH_CENTERAPI_JSON(TokenRequestInfo)
LODESTASH_CENTERAPI_JSON(TokenRequestResponse)
LODESTASH_CENTERAPI_JSON(TokenRequestsResponse)
LODESTASH_CENTERAPI_JSON(ReleaseInfo)
LODESTASH_CENTERAPI_JSON(ReleasesResponse)
LODESTASH_CENTERAPI_JSON(LatestReleaseResponse)
LODESTASH_CENTERAPI_JSON(AttachmentInfo)
LODESTASH_CENTERAPI_JSON(TicketCreateRequest)
LODESTASH_CENTERAPI_JSON(TicketMessageRequest)
LODESTASH_CENTERAPI_JSON(TicketCloseRequest)
LODESTASH_CENTERAPI_JSON(TicketMessageInfo)
LODESTASH_CENTERAPI_JSON(TicketInfo)
LODESTASH_CENTERAPI_JSON(TicketResponse)
LODESTASH_CENTERAPI_JSON(TicketsResponse)
LODESTASH_CENTERAPI_JSON(AdminSetFeeRequest)
LODESTASH_CENTERAPI_JSON(AdminConfigResponse)
LODESTASH_CENTERAPI_JSON(AdminSetDownloadURLRequest)
LODESTASH_CENTERAPI_JSON(AdminSetMinVersionRequest)
LODESTASH_CENTERAPI_JSON(AdminDecideTokenRequestRequest)
LODESTASH_CENTERAPI_JSON(AdminPublishReleaseRequest)
LODESTASH_CENTERAPI_JSON(AdminTicketReplyRequest)
LODESTASH_CENTERAPI_JSON(AdminTicketStatusRequest)
#undef LODESTASH_CENTERAPI_JSON

// The JSON text of a record.
template <class T>
std::string ToJSON(const T& v) {
  // The Writer is local to the call, so each text starts clean. WriteJSON is chosen by the type of
  // v, including for records nested inside it.
  util::json::Writer w;
  WriteJSON(w, v);
  return w.Take();
}

// Parses a JSON text into a record; the error is the decoder's message.
template <class T>
util::Result<T> FromJSON(std::string_view text) {
  auto j = util::json::Parse(text);
  // Malformed text ends here, before a record exists; a wrong member type is reported by the
  // second check below.
  if (!j) return j.error();
  // A new record per call gives the appending list readers an empty vector to start from.
  T v;
  auto st = ReadJSON(*j, v);
  // The half-filled record is dropped on failure, so a caller gets either a complete read or an
  // error, never both.
  if (!st) return st.error();
  return v;
}

}  // namespace lodestash::centerapi
