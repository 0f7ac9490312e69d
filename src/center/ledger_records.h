// Records kept in the ledger store and their JSON forms.
//
// Every record value is a JSON object with its members in a fixed order, the
// characters < > & escaped as \u003c \u003e \u0026 and no indentation. Times are
// RFC 3339 with nanosecond fractions (trailing zeros dropped) in the center's
// local zone offset, or "Z" for UTC. Decoding ignores unknown members and gives
// missing members their zero value.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/error.h"

namespace lodestash::center {

using util::Error;
using util::Result;
using util::Status;

// Wall-clock instant with nanosecond precision. Ledger operations never read
// the clock; callers pass system_clock::now() or a fixed time in tests.
using Time = std::chrono::system_clock::time_point;
static_assert(std::is_same_v<Time::duration, std::chrono::nanoseconds>,
              "ledger times need a nanosecond clock");

// The zero time (year 1, January 1, 00:00 UTC): the "not set yet" value of a
// record time, such as a lease's last_settled_at before confirmation. It lies
// outside the range of a nanosecond time_point, so it is represented by
// Time::min() and written as "0001-01-01T00:00:00Z".
inline constexpr Time kZeroTime = Time::min();
inline bool IsZeroTime(Time t) { return t == kZeroTime; }

// Unix seconds of a record time (floor for times before 1970); the zero time
// gives -62135596800, the Unix time of year 1.
int64_t UnixSeconds(Time t);

// The ledger's time text ("2024-05-01T12:00:00.5+02:00") and its parser. The
// parser accepts any RFC 3339 date-time with an optional fraction; the text of
// the zero time reads back as kZeroTime.
std::string FormatLedgerTime(Time t);
Result<Time> ParseLedgerTime(std::string_view text);

// Fee rate percentage as stored under "fee_rate_percent": the shortest decimal
// text that reads back to the same double, never in exponent form ("0", "2.5",
// "100"), and its parser (any decimal number text).
std::string FormatFeeRate(double rate);
Result<double> ParseFeeRate(std::string_view text);

// Lease status texts.
inline constexpr std::string_view kLeasePending = "pending";
inline constexpr std::string_view kLeaseActive = "active";
inline constexpr std::string_view kLeaseExhausted = "exhausted";
inline constexpr std::string_view kLeaseClosed = "closed";
inline constexpr std::string_view kLeaseCancelled = "cancelled";

// Provider earnings held back until matures_at.
struct PendingEarning {
  std::string lease_id;
  int64_t amount = 0;  // always positive
  Time matures_at = kZeroTime;
};

// A token account: {"spendable", "pending" (omitted when empty), "rank"}.
struct Account {
  int64_t spendable = 0;
  std::vector<PendingEarning> pending;  // in the order credited
  int64_t rank = 0;                     // 0 or negative

  // Sum of the held-back amounts.
  int64_t PendingTotal() const;
};

// A storage lease; members in this JSON order.
struct Lease {
  std::string id;                // "L" + sequence number
  std::string requester_pubkey;  // paying account
  std::string provider_pubkey;   // paid account (provider's signing key)
  std::string provider_peer_id;  // base58 peer ID the auditor checks
  std::string hash;              // chunk content hash
  int64_t blocks = 0;
  int64_t deposit_remaining = 0;
  int64_t reserve_contribution = 0;
  int64_t first_period_payment = 0;
  int64_t first_period_remaining = 0;
  Time last_settled_at = kZeroTime;  // zero until confirmed
  int64_t grace_time = 0;            // billing units
  std::string status;                // one of the kLease* texts
  Time opened_at = kZeroTime;
};

// A buy or sell request for tokens. "reason" is omitted when empty and
// "decided_at" while it is the zero time.
struct TokenRequest {
  std::string id;      // "T" + sequence number
  std::string pubkey;
  std::string kind;    // "buy" or "sell"
  int64_t amount = 0;
  std::string status;  // "pending", "approved", "rejected"
  std::string reason;
  Time requested_at = kZeroTime;
  Time decided_at = kZeroTime;
};

// A published box release, stored under its version text.
struct Release {
  std::string version;
  std::string changelog;
  bool critical = false;
  Time published_at = kZeroTime;
};

struct Attachment {
  std::string filename;
  std::string content_type;
  std::string data_base64;  // kept exactly as received
};

struct TicketMessage {
  std::string from;  // "user" or "admin"
  std::string body;
  std::optional<Attachment> attachment;  // omitted when none
  Time at = kZeroTime;
};

// A support ticket. "messages" is written as null when the list is empty
// (a stored ticket always has its first message).
struct Ticket {
  std::string id;  // "S" + sequence number
  std::string pubkey;
  std::string subject;
  std::string status;  // "open" or "closed"
  std::vector<TicketMessage> messages;
  Time created_at = kZeroTime;
  Time updated_at = kZeroTime;
};

// Result of one settlement. Its JSON names exist but it is never stored.
struct SettleResult {
  std::string lease_id;
  int64_t gross_owed = 0;    // taken from the lease this time
  int64_t fee_amt = 0;       // part that went to "__system__"
  int64_t provider_amt = 0;  // part credited to the provider as pending
  int64_t deposit_remaining = 0;
  std::string status;
};

// JSON encoding of each record; decoding fails with the decoder's message when
// the text is not a JSON object or a member has the wrong type.
std::string EncodeAccount(const Account& a);
Result<Account> DecodeAccount(std::string_view json);
std::string EncodeLease(const Lease& l);
Result<Lease> DecodeLease(std::string_view json);
std::string EncodeTokenRequest(const TokenRequest& r);
Result<TokenRequest> DecodeTokenRequest(std::string_view json);
std::string EncodeRelease(const Release& r);
Result<Release> DecodeRelease(std::string_view json);
std::string EncodeTicket(const Ticket& t);
Result<Ticket> DecodeTicket(std::string_view json);
std::string EncodeSettleResult(const SettleResult& s);

}  // namespace lodestash::center
