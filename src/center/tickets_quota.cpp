// What the tickets hold, per account and in all, so that no account (and no
// crowd of free accounts) can fill the ledger with them. Counters live in
// the "system" bucket and change in the ticket's own transaction:
//
//   "ticket_use/<pubkey>"  -> "<open tickets> <stored bytes>"
//   "ticket_use_total"     -> "<stored bytes>"
//
// A ledger written before the counters existed gets them before its first
// ticket write, counted from the stored tickets in a transaction of their
// own (so that a refused write does not throw the count away).
#include <charconv>

#include "center/tickets.h"
#include "util/format.h"

namespace lodestash::center {

namespace {

constexpr std::string_view kUsePrefix = "ticket_use/";
constexpr std::string_view kUseTotalKey = "ticket_use_total";

std::string useKey(std::string_view pub) { return std::string(kUsePrefix) + std::string(pub); }

// Space-separated non-negative integers, exactly `n` of them.
Result<std::vector<int64_t>> parseCounters(std::string_view text, size_t n) {
  std::vector<int64_t> out;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end && out.size() < n) {
    int64_t v = 0;
    auto [next, ec] = std::from_chars(p, end, v);
    if (ec != std::errc() || v < 0) break;
    out.push_back(v);
    p = next;
    if (p < end && *p == ' ') ++p;
  }
  if (out.size() != n || p != end) {
    return util::Errorf("ticket usage: bad counter {:?}", std::string(text));
  }
  return out;
}

// Counts every stored ticket and writes the counters.
Result<int64_t> countStoredTickets(WriteTxn& tx) {
  std::map<std::string, TicketUse> use;
  int64_t total = 0;
  LS_TRY_STATUS(
      tx.ForEach(Bucket::kTickets, [&](std::string_view, std::string_view v) -> Result<bool> {
        LS_TRY(Ticket t, DecodeTicket(v));
        TicketUse& u = use[t.pubkey];
        u.open += t.status != kTicketClosed ? 1 : 0;
        u.bytes += ticketStoredBytes(t);
        total += ticketStoredBytes(t);
        return true;
      }));
  for (const auto& [pub, u] : use) {
    LS_TRY_STATUS(tx.Put(Bucket::kSystem, useKey(pub), fmt::format("{} {}", u.open, u.bytes)));
  }
  LS_TRY_STATUS(tx.Put(Bucket::kSystem, kUseTotalKey, std::to_string(total)));
  return total;
}

Result<int64_t> readTotal(WriteTxn& tx) {
  LS_TRY(std::optional<std::string> raw, tx.Get(Bucket::kSystem, kUseTotalKey));
  if (!raw) return countStoredTickets(tx);  // not reached after EnsureTicketUse
  LS_TRY(auto v, parseCounters(*raw, 1));
  return v[0];
}

}  // namespace

int64_t messageStoredBytes(const TicketMessage& m) {
  int64_t n = static_cast<int64_t>(m.body.size());
  if (m.attachment) {
    n += static_cast<int64_t>(m.attachment->filename.size() + m.attachment->content_type.size() +
                              m.attachment->data_base64.size());
  }
  return n;
}

int64_t ticketStoredBytes(const Ticket& t) {
  int64_t n = static_cast<int64_t>(t.subject.size());
  for (const auto& m : t.messages) n += messageStoredBytes(m);
  return n;
}

Result<TicketUse> ReadTicketUse(const ReadTxn& tx, std::string_view pub) {
  LS_TRY(std::optional<std::string> raw, tx.Get(Bucket::kSystem, useKey(pub)));
  if (!raw) return TicketUse{};
  LS_TRY(auto v, parseCounters(*raw, 2));
  return TicketUse{v[0], v[1]};
}

Result<int64_t> TicketBytesInAll(const Ledger& l) {
  int64_t total = -1;
  Status st = l.View([&](ReadTxn& tx) -> Status {
    LS_TRY(std::optional<std::string> raw, tx.Get(Bucket::kSystem, kUseTotalKey));
    if (!raw) return util::Ok();
    LS_TRY(auto v, parseCounters(*raw, 1));
    total = v[0];
    return util::Ok();
  });
  if (!st) return st.error();
  return total;
}

Status EnsureTicketUse(Ledger& l) {
  LS_TRY(int64_t total, TicketBytesInAll(l));
  if (total >= 0) return util::Ok();
  return l.Update([](WriteTxn& tx) -> Status {
    LS_TRY(std::optional<std::string> raw, tx.Get(Bucket::kSystem, kUseTotalKey));
    if (raw) return util::Ok();
    LS_TRY(int64_t counted, countStoredTickets(tx));
    (void)counted;
    return util::Ok();
  });
}

Status chargeTickets(WriteTxn& tx, const LedgerSettings& s, std::string_view pub, int64_t openDelta,
                     int64_t bytesDelta, bool refuse) {
  LS_TRY(int64_t total, readTotal(tx));
  LS_TRY(TicketUse use, ReadTicketUse(tx, pub));
  if (refuse && openDelta > 0 && use.open + openDelta > s.openTicketsPerAccount) {
    return util::Errorf("account has reached its limit of {} open tickets; close one first",
                        s.openTicketsPerAccount);
  }
  if (refuse && bytesDelta > 0) {
    if (use.bytes + bytesDelta > s.ticketBytesPerAccount) {
      return util::Errorf("account's tickets would exceed {} bytes", s.ticketBytesPerAccount);
    }
    if (total + bytesDelta > s.ticketBytesInAll) {
      return util::Errorf("ticket storage of the center is full ({} bytes); try again later",
                          s.ticketBytesInAll);
    }
  }
  use.open = std::max<int64_t>(0, use.open + openDelta);
  use.bytes = std::max<int64_t>(0, use.bytes + bytesDelta);
  total = std::max<int64_t>(0, total + bytesDelta);
  LS_TRY_STATUS(tx.Put(Bucket::kSystem, useKey(pub), fmt::format("{} {}", use.open, use.bytes)));
  return tx.Put(Bucket::kSystem, kUseTotalKey, std::to_string(total));
}

}  // namespace lodestash::center
