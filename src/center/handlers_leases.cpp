// Lease routes: open, confirm, cancel, heartbeat, status, close, and the
// provider's own lease list.
#include "center/handlers.h"

namespace lodestash::center {

using namespace centerapi;

namespace {

// The texts a confirm, cancel or close signature covers. Their order is part of what is signed, so
// a change here must be made on the signing side too.
std::vector<std::string> actionParts(const LeaseActionRequest& q) {
  return {q.requester_pubkey, q.lease_id, std::to_string(q.timestamp)};
}

std::vector<std::string> listParts(const LeaseListRequest& q) {
  // All IDs go into one signed part: L1 and L2 become "L1,L2", and an empty list gives an empty
  // text.
  std::string ids;
  for (size_t i = 0; i < q.lease_ids.size(); ++i) {
    if (i) ids += ',';
    ids += q.lease_ids[i];
  }
  return {q.requester_pubkey, ids, std::to_string(q.timestamp)};
}

// The common start of confirm, cancel and close: signed body, the lease must
// exist (404) and belong to the signer (403). Returns false when answered.
bool ownedLease(Ledger& ledger, const Ctx& ctx, W& w, R& r, LeaseActionRequest& req) {
  // Comes first because the ownership check below means something only once the request is known
  // to be signed with requester_pubkey.
  if (!decodeSigned(ctx, w, r, req, &LeaseActionRequest::requester_pubkey, actionParts))
    return false;
  auto lease = ledger.GetLease(req.lease_id);
  if (!lease) {
    writeErrorCode(w, 404, kCodeLeaseNotFound, lease.error());
    return false;
  }
  // The ledger's ConfirmLease, CancelLease and Close take only a lease ID and do not ask who is
  // calling, so this comparison is what keeps one key off another's leases.
  if (lease->requester_pubkey != req.requester_pubkey) {
    writeErrorCode(w, 403, kCodeUnauthorized, Error::New("not your lease"));
    return false;
  }
  return true;
}

}  // namespace

void Handlers::OpenLease(Server& s, const Ctx& ctx, W& w, R& r) {
  OpenLeaseRequest req;
  if (!decodeSigned(
          ctx, w, r, req, &OpenLeaseRequest::requester_pubkey, [](const OpenLeaseRequest& q) {
            return std::vector<std::string>{q.requester_pubkey,       q.provider_pubkey,
                                            q.provider_peer_id,       q.hash,
                                            std::to_string(q.blocks), std::to_string(q.timestamp)};
          })) {
    return;
  }
  // A retry with the same requester, provider and hash gets the lease already open, without a
  // second charge, so 402 concerns new leases only.
  auto res = s.ledger_.OpenLease(req.requester_pubkey, req.provider_pubkey, req.provider_peer_id,
                                 req.hash, req.blocks, nowTime());
  if (!res) {
    if (util::Is(res.error(), ErrAccountNotFound)) {
      return writeErrorCode(w, 400, kCodeAccountNotFound, res.error());
    }
    if (util::Is(res.error(), ErrInsufficientBalance)) {
      return writeErrorCode(w, 402, kCodeInsufficientBalance, res.error());
    }
    return writeError(w, 500, res.error());
  }
  writeJSON(w, 200, OpenLeaseResponse{res->lease_id, res->deposit, res->reserve, res->first_period,
                                      std::string(kLeasePending)});
}

// The pending check is made inside the ledger's update, not here, so a second confirm of the same
// lease ends in 409.
void Handlers::ConfirmLease(Server& s, const Ctx& ctx, W& w, R& r) {
  LeaseActionRequest req;
  if (!ownedLease(s.ledger_, ctx, w, r, req)) return;
  auto lease = s.ledger_.ConfirmLease(req.lease_id, nowTime());
  if (!lease) {
    if (util::Is(lease.error(), ErrLeaseNotPending)) {
      return writeErrorCode(w, 409, kCodeLeaseNotPending, lease.error());
    }
    return writeError(w, 500, lease.error());
  }
  writeJSON(w, 200, ConfirmLeaseResponse{lease->status, UnixSeconds(lease->last_settled_at)});
}

// Unlike confirm, a repeated cancel succeeds: the ledger answers a refund of 0 for a lease already
// cancelled. 409 is left for leases past pending, such as active ones.
void Handlers::CancelLease(Server& s, const Ctx& ctx, W& w, R& r) {
  LeaseActionRequest req;
  if (!ownedLease(s.ledger_, ctx, w, r, req)) return;
  auto refund = s.ledger_.CancelLease(req.lease_id, nowTime());
  if (!refund) {
    if (util::Is(refund.error(), ErrLeaseNotPending)) {
      return writeErrorCode(w, 409, kCodeLeaseNotPending, refund.error());
    }
    return writeError(w, 500, refund.error());
  }
  writeJSON(w, 200, RefundResponse{*refund});
}

// The ledger bills up to now before it works out the refund, so the answer is what remains
// afterwards, and 0 when the lease was closed before.
void Handlers::CloseLease(Server& s, const Ctx& ctx, W& w, R& r) {
  LeaseActionRequest req;
  if (!ownedLease(s.ledger_, ctx, w, r, req)) return;
  auto refund = s.ledger_.Close(req.lease_id, nowTime());
  if (!refund) return writeError(w, 500, refund.error());
  writeJSON(w, 200, RefundResponse{*refund});
}

// Only reads: nothing is settled, so deposit_remaining is the figure of the last settlement or
// top-up.
void Handlers::LeaseStatus(Server& s, const Ctx& ctx, W& w, R& r) {
  LeaseListRequest req;
  if (!decodeSigned(ctx, w, r, req, &LeaseListRequest::requester_pubkey, listParts)) return;
  LeaseResultsResponse resp;
  for (const auto& id : req.lease_ids) {
    auto lease = s.ledger_.GetLease(id);
    // Another key's lease gets the same "not_found" as a missing one, so the answer does not
    // reveal that it exists.
    if (!lease || lease->requester_pubkey != req.requester_pubkey) {
      resp.results.push_back(LeaseStatusResult{id, "not_found", 0});
      continue;
    }
    resp.results.push_back(LeaseStatusResult{id, lease->status, lease->deposit_remaining});
  }
  writeJSON(w, 200, resp);
}

// Settles and tops up each listed lease in its own ledger update, so one failure leaves the others
// renewed. An ID listed twice is not billed twice, since the second renewal counts from the time
// the first one settled.
void Handlers::Heartbeat(Server& s, const Ctx& ctx, W& w, R& r) {
  LeaseListRequest req;
  if (!decodeSigned(ctx, w, r, req, &LeaseListRequest::requester_pubkey, listParts)) return;
  LeaseResultsResponse resp;
  for (const auto& id : req.lease_ids) {
    auto lease = s.ledger_.GetLease(id);
    if (!lease || lease->requester_pubkey != req.requester_pubkey) {
      resp.results.push_back(LeaseStatusResult{id, "not_found", 0});
      continue;
    }
    // Must stay behind the ownership check: Renew can move tokens from the requester's balance
    // into the deposit.
    auto renewed = s.ledger_.Renew(id, nowTime());
    if (!renewed) {
      s.log_("center: renew lease {} failed: {}", id, renewed.error().Message());
      resp.results.push_back(LeaseStatusResult{id, lease->status, lease->deposit_remaining});
      continue;
    }
    resp.results.push_back(LeaseStatusResult{id, renewed->status, renewed->deposit_remaining});
  }
  writeJSON(w, 200, resp);
}

namespace {

// A lease listing as the wire answer, each lease with its provider's peer ID.
void writeLeaseList(W& w, const Result<std::vector<Lease>>& leases) {
  if (!leases) return writeError(w, 500, leases.error());
  LeasesForProviderResponse resp;
  for (const auto& l : *leases) {
    resp.leases.push_back(centerapi::LeaseStatus{l.id, l.hash, l.requester_pubkey, l.status,
                                                 l.deposit_remaining, l.provider_peer_id});
  }
  writeJSON(w, 200, resp);
}

}  // namespace

void Handlers::ProviderLeases(Server& s, W& w, R& r) {
  std::string pub;
  // pub is filled from the signed query, so a provider can list only the leases of the key it
  // signed with.
  if (!checkSignedQuery(w, r, "provider_pubkey", pub)) return;
  writeLeaseList(w, s.ledger_.ListLeasesForProvider(pub));
}

// A requester's own leases, so that a box that crashed mid-placement, or
// whose copy the auditor replaced, learns of leases it holds but never
// recorded.
void Handlers::RequesterLeases(Server& s, W& w, R& r) {
  std::string pub;
  if (!checkSignedQuery(w, r, "requester_pubkey", pub)) return;
  writeLeaseList(w, s.ledger_.ListLeasesForRequester(pub));
}

}  // namespace lodestash::center
