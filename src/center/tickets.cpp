/*
 * Stores support tickets as encoded records in the ledger's ticket bucket and applies the limits
 * on them. A write that carries text checks it before any transaction, then has EnsureTicketUse
 * set up the usage counters, then runs one Update that stores the ticket and charges its owner
 * together. Changes to an existing ticket go through modify, which takes the change as a callback
 * and works out the charge by comparing the ticket before and after it. Reads run in a View and
 * leave the counters alone.
 */
#include "center/tickets.h"

#include "util/base64.h"

namespace lodestash::center {

// Can exceed the decoded size by up to two bytes: the 8 characters of "QUJDRA==" count as 6 bytes
// but decode to 4.
int64_t attachmentEstimate(const std::optional<Attachment>& a) {
  // Three bytes per full group of four characters, padding included.
  return a ? static_cast<int64_t>(a->data_base64.size() / 4) * 3 : 0;
}

Status validateAttachment(const std::optional<Attachment>& a) {
  if (!a) return util::Ok();
  if (a->data_base64.empty()) {
    return Error::New("attachment data is required if filename/content_type are set");
  }
  // Checked before decoding so an oversized text is never decoded.
  int64_t estimate = attachmentEstimate(a);
  // At a limit of 5242880, 1747626 groups (6990504 characters) estimate to 5242878 and pass; one
  // more group gives 5242881 and is refused.
  if (estimate > kMaxAttachmentBytes) {
    return util::Errorf("attachment exceeds {} byte limit", kMaxAttachmentBytes);
  }
  // The decoded bytes are only a validity check; the ticket keeps the base64 text.
  auto decoded = util::Base64Decode(a->data_base64);
  if (!decoded) return util::Error::Wrap(decoded.error(), "invalid attachment encoding");
  return util::Ok();
}

namespace {

Status checkBody(std::string_view body) {
  if (body.empty()) return Error::New("body is required");
  if (body.size() > kMaxTicketBodyBytes) {
    return util::Errorf("body exceeds {} byte limit", kMaxTicketBodyBytes);
  }
  return util::Ok();
}

// The limits a user's message must leave the ticket within.
Status checkRoom(const Ticket& t, const std::optional<Attachment>& attachment) {
  // Runs before the new message is appended, so a ticket holding 199 messages takes one more and
  // one holding 200 does not.
  if (t.messages.size() >= kMaxTicketMessages) {
    return util::Errorf("ticket has reached its limit of {} messages", kMaxTicketMessages);
  }
  int64_t total = attachmentEstimate(attachment);
  for (const auto& m : t.messages) total += attachmentEstimate(m.attachment);
  // A message without an attachment passes even if the operator's attachments already took the
  // total past the bound. Four attachments estimated at 5242878 bytes make 20971512 and fit within
  // 20971520; a fifth does not.
  if (attachment && total > kMaxTicketAttachmentBytes) {
    return util::Errorf("ticket attachments would exceed {} bytes", kMaxTicketAttachmentBytes);
  }
  return util::Ok();
}

// A missing id gives an empty optional rather than an error, so the caller chooses what to report.
Result<std::optional<Ticket>> readTicket(const ReadTxn& tx, std::string_view id) {
  LS_TRY(auto raw, tx.Get(Bucket::kTickets, id));
  if (!raw) return std::optional<Ticket>();
  LS_TRY(Ticket t, DecodeTicket(*raw));
  return std::optional<Ticket>(std::move(t));
}

Status writeTicket(WriteTxn& tx, const Ticket& t) {
  return tx.Put(Bucket::kTickets, t.id, EncodeTicket(t));
}

// Reads a ticket, changes it and writes it back, in one transaction, with
// its owner's ticket counters moved to match. A change that fails, or that
// takes the owner past a ticket bound when `byOwner`, leaves the ticket as
// it was.
Result<Ticket> modify(Ledger& l, std::string_view id, std::string_view requiredOwner,
                      bool byOwner, const std::function<Status(Ticket&)>& change) {
  LS_TRY_STATUS(EnsureTicketUse(l));
  Ticket out;
  Status st = l.Update([&](WriteTxn& tx) -> Status {
    LS_TRY(auto t, readTicket(tx, id));
    // Another key's ticket looks exactly like a missing one.
    if (!t || (!requiredOwner.empty() && t->pubkey != requiredOwner)) return ErrTicketNotFound;
    // Both values are taken before the callback runs, because it edits the ticket in place.
    bool wasOpen = t->status != kTicketClosed;
    int64_t bytesBefore = ticketStoredBytes(*t);
    LS_TRY_STATUS(change(*t));
    // 1 when the change reopens the ticket, -1 when it closes it, 0 when it stays on the same
    // side.
    int64_t openDelta = int64_t{t->status != kTicketClosed} - int64_t{wasOpen};
    // The charge goes to the ticket's owner even when the operator writes; a refusal returns
    // before the ticket is stored.
    LS_TRY_STATUS(chargeTickets(tx, l.Settings(), t->pubkey, openDelta,
                                ticketStoredBytes(*t) - bytesBefore, byOwner));
    LS_TRY_STATUS(writeTicket(tx, *t));
    out = std::move(*t);
    return util::Ok();
  });
  if (!st) return st.error();
  return out;
}

// Decodes each ticket before filtering, so a record that fails to decode ends the listing with an
// error instead of being skipped.
Result<std::vector<Ticket>> listWhere(Ledger& l, std::string_view pub, bool all) {
  std::vector<Ticket> out;
  Status st = l.View([&](ReadTxn& tx) -> Status {
    return tx.ForEach(Bucket::kTickets, [&](std::string_view, std::string_view v) -> Result<bool> {
      LS_TRY(Ticket t, DecodeTicket(v));
      if (all || t.pubkey == pub) out.push_back(std::move(t));
      return true;
    });
  });
  if (!st) return st.error();
  return out;
}

}  // namespace

Result<Ticket> CreateTicket(Ledger& l, std::string_view pub, std::string_view subject,
                            std::string_view body, const std::optional<Attachment>& attachment,
                            Time now) {
  if (subject.empty()) return Error::New("subject is required");
  if (body.empty()) return Error::New("body is required");
  if (subject.size() > kMaxTicketSubjectBytes) {
    return util::Errorf("subject exceeds {} byte limit", kMaxTicketSubjectBytes);
  }
  LS_TRY_STATUS(checkBody(body));
  LS_TRY_STATUS(validateAttachment(attachment));
  LS_TRY_STATUS(EnsureTicketUse(l));
  Ticket t;
  Status st = l.Update([&](WriteTxn& tx) -> Status {
    LS_TRY(auto acct, ReadAccount(tx, pub));
    if (!acct) return ErrAccountNotFound;
    LS_TRY(uint64_t seq, tx.NextSequence(Bucket::kTickets));
    t.id = "S" + std::to_string(seq);
    t.pubkey = std::string(pub);
    t.subject = std::string(subject);
    t.status = std::string(kTicketOpen);
    t.messages.push_back(TicketMessage{"user", std::string(body), attachment, now});
    t.created_at = now;
    t.updated_at = now;
    // Charges the base64 length, not the estimate: subject "s", body "b" and an attachment named
    // "a" of type "b" with 8000 characters cost 8004 bytes.
    LS_TRY_STATUS(chargeTickets(tx, l.Settings(), pub, 1, ticketStoredBytes(t), true));
    return writeTicket(tx, t);
  });
  if (!st) return st.error();
  return t;
}

Result<Ticket> addMessage(Ledger& l, std::string_view id, std::string_view from,
                          std::string_view body, const std::optional<Attachment>& attachment,
                          std::string_view requiredOwner, Time now) {
  LS_TRY_STATUS(checkBody(body));
  LS_TRY_STATUS(validateAttachment(attachment));
  // Any sender other than "user" is handled as the operator: no room check, no refusal by the
  // account bounds, and no reopening.
  return modify(l, id, requiredOwner, from == "user", [&](Ticket& t) -> Status {
    if (from == "user") LS_TRY_STATUS(checkRoom(t, attachment));
    t.messages.push_back(TicketMessage{std::string(from), std::string(body), attachment, now});
    // Reopening inside the callback lets modify see the status change, so an owner at the
    // open-ticket bound has the whole message refused.
    if (from == "user" && t.status == kTicketClosed) t.status = std::string(kTicketOpen);
    t.updated_at = now;
    return util::Ok();
  });
}

Result<Ticket> CloseTicket(Ledger& l, std::string_view id, std::string_view pub, Time now) {
  // An empty key would skip the owner check; no signed key is empty.
  if (pub.empty()) return ErrTicketNotFound;
  // No bound can refuse a close: the open count moves by -1, or by 0 if the ticket was already
  // closed, and the stored bytes stay the same.
  return modify(l, id, pub, true, [&](Ticket& t) -> Status {
    t.status = std::string(kTicketClosed);
    t.updated_at = now;
    return util::Ok();
  });
}

Result<Ticket> SetTicketStatus(Ledger& l, std::string_view id, std::string_view status, Time now) {
  // The empty owner skips the ownership check. Any status other than "closed" counts as open in
  // the owner's counters.
  return modify(l, id, "", false, [&](Ticket& t) -> Status {
    t.status = std::string(status);
    t.updated_at = now;
    return util::Ok();
  });
}

Result<Attachment> GetAttachment(Ledger& l, std::string_view id, size_t index,
                                 std::string_view requiredOwner) {
  Attachment out;
  Status st = l.View([&](ReadTxn& tx) -> Status {
    LS_TRY(auto t, readTicket(tx, id));
    if (!t || (!requiredOwner.empty() && t->pubkey != requiredOwner)) return ErrTicketNotFound;
    // The range test comes first, so the message is only indexed when it exists.
    if (index >= t->messages.size() || !t->messages[index].attachment) {
      return ErrAttachmentNotFound;
    }
    out = std::move(*t->messages[index].attachment);
    return util::Ok();
  });
  if (!st) return st.error();
  return out;
}

Result<std::vector<Ticket>> ListTicketsForAccount(Ledger& l, std::string_view pub) {
  // Passing false keeps the filter on even for an empty key, which therefore does not list
  // everyone's tickets.
  return listWhere(l, pub, false);
}

Result<std::vector<Ticket>> ListAllTickets(Ledger& l) { return listWhere(l, "", true); }

}  // namespace lodestash::center
