// Token buy and sell requests: created by users, decided by the operator.
// Each operation is one ledger write or read transaction.
#pragma once

#include <string>
#include <vector>

#include "center/ledger.h"

namespace lodestash::center {

inline constexpr std::string_view kTokenRequestPending = "pending";
inline constexpr std::string_view kTokenRequestApproved = "approved";
inline constexpr std::string_view kTokenRequestRejected = "rejected";

// "invalid kind %q" unless kind is "buy" or "sell"; ErrInvalidAmount for an
// amount <= 0; ErrAccountNotFound for a key without account.
Result<TokenRequest> CreateTokenRequest(Ledger& l, std::string_view pub, std::string_view kind,
                                        int64_t amount, Time now);
Result<std::vector<TokenRequest>> ListTokenRequests(Ledger& l);
Result<std::vector<TokenRequest>> ListTokenRequestsForAccount(Ledger& l, std::string_view pub);
// Approving a buy credits the amount; approving a sell debits it (refused
// with ErrInsufficientBalance, leaving the request pending, when the balance
// is short). ErrTokenRequestNotFound, ErrTokenRequestNotPending.
Result<TokenRequest> DecideTokenRequest(Ledger& l, std::string_view id, bool approve,
                                        std::string_view reason, Time now);

}  // namespace lodestash::center
