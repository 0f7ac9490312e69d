/*
 * Records requests to buy or sell tokens and applies them to account balances once decided.
 * Creating a request stores it as pending and leaves the balance untouched; DecideTokenRequest
 * later changes the balance and the status in one Update, so the two cannot drift apart. The
 * listings scan the bucket in a View.
 */
#include "center/token_requests.h"

#include "util/format.h"

namespace lodestash::center {

Result<TokenRequest> CreateTokenRequest(Ledger& l, std::string_view pub, std::string_view kind,
                                        int64_t amount, Time now) {
  if (kind != "buy" && kind != "sell") return util::Errorf("invalid kind {}", util::Quote(kind));
  // Keeps the sign fixed for the later decision: subtracting a negative sell amount would raise
  // the balance.
  if (amount <= 0) return ErrInvalidAmount;
  TokenRequest r;
  Status st = l.Update([&](WriteTxn& tx) -> Status {
    LS_TRY(auto acct, ReadAccount(tx, pub));
    if (!acct) return ErrAccountNotFound;
    // The sequence number becomes the id, so 7 gives "T7".
    LS_TRY(uint64_t seq, tx.NextSequence(Bucket::kTokenRequests));
    r.id = "T" + std::to_string(seq);
    r.pubkey = std::string(pub);
    r.kind = std::string(kind);
    r.amount = amount;
    r.status = std::string(kTokenRequestPending);
    r.requested_at = now;
    return tx.Put(Bucket::kTokenRequests, r.id, EncodeTokenRequest(r));
  });
  if (!st) return st.error();
  return r;
}

namespace {

Result<std::vector<TokenRequest>> listWhere(Ledger& l, std::string_view pub, bool all) {
  std::vector<TokenRequest> out;
  Status st = l.View([&](ReadTxn& tx) -> Status {
    return tx.ForEach(Bucket::kTokenRequests,
                      [&](std::string_view, std::string_view value) -> Result<bool> {
                        // A record that fails to decode ends the listing with an error.
                        LS_TRY(TokenRequest r, DecodeTokenRequest(value));
                        if (all || r.pubkey == pub) out.push_back(std::move(r));
                        return true;
                      });
  });
  if (!st) return st.error();
  return out;
}

}  // namespace

Result<std::vector<TokenRequest>> ListTokenRequests(Ledger& l) { return listWhere(l, "", true); }

Result<std::vector<TokenRequest>> ListTokenRequestsForAccount(Ledger& l, std::string_view pub) {
  return listWhere(l, pub, false);
}

Result<TokenRequest> DecideTokenRequest(Ledger& l, std::string_view id, bool approve,
                                        std::string_view reason, Time now) {
  TokenRequest r;
  Status st = l.Update([&](WriteTxn& tx) -> Status {
    LS_TRY(auto raw, tx.Get(Bucket::kTokenRequests, id));
    if (!raw) return ErrTokenRequestNotFound;
    LS_TRY(r, DecodeTokenRequest(*raw));
    // Checked in the same transaction that sets the status, so a request is credited or debited at
    // most once.
    if (r.status != kTokenRequestPending) return ErrTokenRequestNotPending;
    if (approve && r.kind == "buy") {
      LS_TRY_STATUS(creditAccount(tx, r.pubkey, r.amount));
    } else if (approve && r.kind == "sell") {
      LS_TRY(auto acct, ReadAccount(tx, r.pubkey));
      if (!acct) return ErrAccountNotFound;
      // Creating a sell reserves nothing, so the balance is tested here. With 100 spendable and
      // two sells of 60, approving the first leaves 40 and approving the second fails.
      if (acct->spendable < r.amount) return ErrInsufficientBalance;
      acct->spendable -= r.amount;
      LS_TRY_STATUS(WriteAccount(tx, r.pubkey, *acct));
    }
    // A rejection reaches this point without touching the account.
    r.status = std::string(approve ? kTokenRequestApproved : kTokenRequestRejected);
    r.reason = std::string(reason);
    r.decided_at = now;
    return tx.Put(Bucket::kTokenRequests, r.id, EncodeTokenRequest(r));
  });
  if (!st) return st.error();
  return r;
}

}  // namespace lodestash::center
