// Support tickets: conversations between an account and the operator with
// optional attachments. Each operation is one ledger transaction.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "center/ledger.h"

namespace lodestash::center {

// Largest decoded attachment, estimated from the base64 length.
inline constexpr int64_t kMaxAttachmentBytes = 5242880;

// What one ticket may grow to through its owner: its messages and the
// decoded bytes of all its attachments together (estimated as above). The
// operator's replies are not refused by these (they count towards them), so
// an owner who filled a ticket can still be answered.
inline constexpr size_t kMaxTicketMessages = 200;
inline constexpr int64_t kMaxTicketAttachmentBytes = 20 << 20;
// Longest subject and message text, from anyone.
inline constexpr size_t kMaxTicketSubjectBytes = 1024;
inline constexpr size_t kMaxTicketBodyBytes = 64 << 10;

// Besides those, each account may have LedgerSettings::openTicketsPerAccount
// tickets not closed and ticketBytesPerAccount stored bytes of tickets
// (subjects, message text and attachments as stored, base64), and all
// tickets together ticketBytesInAll (tickets_quota.cpp). The operator's
// replies and status changes count but are never refused; stored bytes are
// never given back, as tickets are never deleted.
struct TicketUse {
  int64_t open = 0;
  int64_t bytes = 0;
};
int64_t messageStoredBytes(const TicketMessage& m);
int64_t ticketStoredBytes(const Ticket& t);
// The account's counters (zeros when it has none).
Result<TicketUse> ReadTicketUse(const ReadTxn& tx, std::string_view pub);
// The stored bytes of all tickets; -1 before the first ticket write has
// counted them.
Result<int64_t> TicketBytesInAll(const Ledger& l);
// Counts the stored tickets into the counters when they do not exist yet
// (a ledger from before them). Every ticket write calls it first.
Status EnsureTicketUse(Ledger& l);
// Moves pub's counters and the total by the deltas, inside tx. With refuse
// it fails instead when pub's open tickets or bytes, or the total, would
// pass their bound: "account has reached its limit of %d open tickets;
// close one first", "account's tickets would exceed %d bytes", "ticket
// storage of the center is full (%d bytes); try again later".
Status chargeTickets(WriteTxn& tx, const LedgerSettings& s, std::string_view pub,
                     int64_t openDelta, int64_t bytesDelta, bool refuse);

inline constexpr std::string_view kTicketOpen = "open";
inline constexpr std::string_view kTicketClosed = "closed";

// Accepts no attachment; refuses empty data, an estimated size over the
// limit, and text that is not padded standard base64.
Status validateAttachment(const std::optional<Attachment>& a);
// The decoded size of an attachment as the limits count it (0 for none).
int64_t attachmentEstimate(const std::optional<Attachment>& a);

// An attachment looked up by ticket and message index (0 is the first
// message) when the message has none.
inline const Error ErrAttachmentNotFound = Error::New("attachment not found");

// "subject is required", "body is required", "subject exceeds %d byte
// limit", "body exceeds %d byte limit", attachment errors, the account
// bounds of chargeTickets, ErrAccountNotFound. The ticket opens with the
// user's first message.
Result<Ticket> CreateTicket(Ledger& l, std::string_view pub, std::string_view subject,
                            std::string_view body, const std::optional<Attachment>& attachment,
                            Time now);
// Appends a message from "user" or "admin". With a non-empty requiredOwner, a
// ticket of another key is reported as ErrTicketNotFound. A user message
// reopens a closed ticket. Besides the checks of CreateTicket (the open
// tickets bound only when it reopens), a user message is refused with "ticket has reached its limit of %d messages" or
// "ticket attachments would exceed %d bytes".
Result<Ticket> addMessage(Ledger& l, std::string_view id, std::string_view from,
                          std::string_view body, const std::optional<Attachment>& attachment,
                          std::string_view requiredOwner, Time now);
// Closes the key's own ticket (ErrTicketNotFound for another key's).
Result<Ticket> CloseTicket(Ledger& l, std::string_view id, std::string_view pub, Time now);
// The operator's status change; the caller checks the status text.
Result<Ticket> SetTicketStatus(Ledger& l, std::string_view id, std::string_view status, Time now);
// The attachment of message `index` of a ticket (of `requiredOwner`, when
// not empty): ErrTicketNotFound, ErrAttachmentNotFound.
Result<Attachment> GetAttachment(Ledger& l, std::string_view id, size_t index,
                                 std::string_view requiredOwner);
Result<std::vector<Ticket>> ListTicketsForAccount(Ledger& l, std::string_view pub);
Result<std::vector<Ticket>> ListAllTickets(Ledger& l);

}  // namespace lodestash::center
