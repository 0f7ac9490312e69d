// The box's client of the center API. Signed calls stamp the current Unix time
// and sign the route's parts with the box's signing key. Each method runs
// under its own deadline, derived from the caller's context. A Client holds no
// mutable state and may be shared between threads.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "centerapi/errors.h"
#include "centerapi/types.h"
#include "util/bytes.h"
#include "util/context.h"
#include "util/error.h"

namespace lodestash::centerapi {

class Client {
 public:
  // signKey: the 64-byte Ed25519 private key (seed followed by public key).
  // Trailing '/' characters of baseURL are dropped. baseURL may be http://
  // or https://; an https center is verified against the system trust store,
  // or against the certificates in `caFile` when one is named.
  Client(std::string baseURL, Bytes signKey, std::string caFile = "");

  // The lowercase hex of the signing key's public half: this box's account.
  const std::string& Pubkey() const { return pubkey_; }
  const std::string& BaseURL() const { return base_; }

  using Ctx = util::Context;
  util::Result<RegisterResponse> Register(const Ctx& ctx) const;
  util::Result<BalanceResponse> Balance(const Ctx& ctx, const std::string& pubkey) const;
  util::Result<OfficialNodesResponse> OfficialNodes(const Ctx& ctx) const;
  util::Result<BootstrapPeersResponse> BootstrapPeers(const Ctx& ctx) const;
  // An empty list answers an empty table without contacting the center.
  util::Result<std::map<std::string, int64_t>> GetRanks(const Ctx& ctx,
                                                        const std::vector<std::string>& pubkeys) const;
  util::Result<OpenLeaseResponse> OpenLease(const Ctx& ctx, const std::string& providerPubkey,
                                            const std::string& providerPeerID,
                                            const std::string& hash, int64_t blocks) const;
  util::Result<ConfirmLeaseResponse> ConfirmLease(const Ctx& ctx, const std::string& leaseID) const;
  util::Result<CancelLeaseResponse> CancelLease(const Ctx& ctx, const std::string& leaseID) const;
  util::Result<HeartbeatResponse> Heartbeat(const Ctx& ctx, const std::vector<std::string>& leaseIDs) const;
  util::Result<LeaseStatusResponse> LeaseStatus(const Ctx& ctx,
                                                const std::vector<std::string>& leaseIDs) const;
  util::Result<CloseLeaseResponse> Close(const Ctx& ctx, const std::string& leaseID) const;
  util::Result<LeasesForProviderResponse> LeasesForProvider(const Ctx& ctx) const;
  // The leases this key opened as a requester, each with its provider's
  // peer ID (GET /api/v1/leases/mine, signed).
  util::Result<LeasesForProviderResponse> LeasesForRequester(const Ctx& ctx) const;
  util::Result<TokenRequestResponse> RequestTokens(const Ctx& ctx, const std::string& kind,
                                                   int64_t amount) const;
  util::Result<TokenRequestsResponse> MyTokenRequests(const Ctx& ctx) const;
  util::Result<LatestReleaseResponse> LatestRelease(const Ctx& ctx,
                                                    const std::string& currentVersion) const;
  util::Result<ReleasesResponse> AllReleases(const Ctx& ctx) const;
  util::Result<TicketResponse> CreateTicket(const Ctx& ctx, const std::string& subject,
                                            const std::string& body,
                                            std::optional<AttachmentInfo> attachment) const;
  util::Result<TicketResponse> AddTicketMessage(const Ctx& ctx, const std::string& ticketID,
                                                const std::string& body,
                                                std::optional<AttachmentInfo> attachment) const;
  util::Result<TicketResponse> CloseTicket(const Ctx& ctx, const std::string& ticketID) const;
  util::Result<TicketsResponse> MyTickets(const Ctx& ctx) const;
  // The attachment of message `index` (0 is the first) of the key's own
  // ticket, with its data. The center leaves attachment data out of ticket
  // answers; the ticket methods above fetch it with this call, so the
  // tickets they return carry their attachments whole (an attachment that
  // cannot be fetched keeps an empty "data_base64").
  util::Result<AttachmentInfo> TicketAttachment(const Ctx& ctx, const std::string& ticketID,
                                                size_t index) const;

 private:
  // One call: optional JSON body, decode of a success answer into `out`
  // (when given), RequestError for status 300 and above.
  util::Status call(const Ctx& ctx, util::Duration timeout, const std::string& method,
                    const std::string& path, const std::string* body,
                    const std::function<util::Status(const util::json::Value&)>& out) const;
  template <class Resp>
  util::Result<Resp> get(const Ctx& ctx, util::Duration timeout, const std::string& path) const;
  template <class Resp, class Req>
  util::Result<Resp> post(const Ctx& ctx, util::Duration timeout, const std::string& path,
                          const Req& req) const;
  // The signed query of routes 9, 14 and 20: key, timestamp and signature.
  std::string signedQuery(const std::string& keyName) const;
  std::string sign(const std::vector<std::string>& parts) const;
  void fillAttachments(const Ctx& ctx, TicketInfo& t) const;

  std::string base_;
  std::string caFile_;
  Bytes signKey_;
  std::string pubkey_;
};

}  // namespace lodestash::centerapi
