// The center's error envelope codes and the client's error for any answer
// with status 300 or above.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace lodestash::centerapi {

inline constexpr std::string_view kCodeBadRequest = "bad_request";
inline constexpr std::string_view kCodeTimestampOutOfRange = "timestamp_out_of_range";
inline constexpr std::string_view kCodeBadSignature = "bad_signature";
inline constexpr std::string_view kCodeUnauthorized = "unauthorized";
inline constexpr std::string_view kCodeAccountNotFound = "account_not_found";
inline constexpr std::string_view kCodeInsufficientBalance = "insufficient_balance";
inline constexpr std::string_view kCodeLeaseNotFound = "lease_not_found";
inline constexpr std::string_view kCodeLeaseNotPending = "lease_not_pending";
inline constexpr std::string_view kCodeInvalidAmount = "invalid_amount";
inline constexpr std::string_view kCodeTokenRequestNotFound = "token_request_not_found";
inline constexpr std::string_view kCodeTokenRequestNotPending = "token_request_not_pending";
inline constexpr std::string_view kCodeTicketNotFound = "ticket_not_found";
inline constexpr std::string_view kCodeAttachmentNotFound = "attachment_not_found";

// Payload of the error a Client method returns for a non-success answer;
// recover it with err.As<RequestError>(). The error's text is Message alone.
struct RequestError {
  int StatusCode = 0;
  std::string Message;
  std::string Code;
};

inline util::Error MakeRequestError(RequestError e) {
  std::string msg = e.Message;
  return util::Error::Typed(std::move(e), std::move(msg));
}

}  // namespace lodestash::centerapi
