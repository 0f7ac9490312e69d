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

inline constexpr std::string_view kTicketOpen = "open";
inline constexpr std::string_view kTicketClosed = "closed";

// Accepts no attachment; refuses empty data, an estimated size over the
// limit, and text that is not padded standard base64.
Status validateAttachment(const std::optional<Attachment>& a);

// "subject is required", "body is required", attachment errors,
// ErrAccountNotFound. The ticket opens with the user's first message.
Result<Ticket> CreateTicket(Ledger& l, std::string_view pub, std::string_view subject,
                            std::string_view body, const std::optional<Attachment>& attachment,
                            Time now);
// Appends a message from "user" or "admin". With a non-empty requiredOwner, a
// ticket of another key is reported as ErrTicketNotFound. A user message
// reopens a closed ticket.
Result<Ticket> addMessage(Ledger& l, std::string_view id, std::string_view from,
                          std::string_view body, const std::optional<Attachment>& attachment,
                          std::string_view requiredOwner, Time now);
// Closes the key's own ticket (ErrTicketNotFound for another key's).
Result<Ticket> CloseTicket(Ledger& l, std::string_view id, std::string_view pub, Time now);
// The operator's status change; the caller checks the status text.
Result<Ticket> SetTicketStatus(Ledger& l, std::string_view id, std::string_view status, Time now);
Result<std::vector<Ticket>> ListTicketsForAccount(Ledger& l, std::string_view pub);
Result<std::vector<Ticket>> ListAllTickets(Ledger& l);

}  // namespace lodestash::center
