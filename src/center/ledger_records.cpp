/*
 * Turns the ledger's records into JSON text and back, and holds the time and fee rate conversions
 * they rest on. Each encoder writes its members in a fixed order, while the decoders look them up
 * by name, so reading does not depend on order. A decoder first has parseObject insist on a JSON
 * object, then fills a fresh record and returns at the first failure, so a caller gets a whole
 * record or an error. No state is shared; an encoder and its decoder must agree on member names
 * and on which members may be absent.
 */
#include "center/ledger_records.h"

#include <charconv>
#include <cmath>

#include "util/format.h"
#include "util/json.h"

namespace lodestash::center {

namespace {

using namespace std::chrono;

// The zero time needs a fixed value because the year 1 lies about 6.2e19 nanoseconds before 1970,
// beyond the 9.2e18 that a signed 64-bit count can hold.
constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
constexpr std::string_view kZeroText = "0001-01-01T00:00:00Z";

// Floor division, so times before 1970 split into (seconds, 0 <= nanos < 1e9).
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// A member that is a time text; missing or null gives the zero time.
Result<Time> getTime(const json::Value& obj, std::string_view key) {
  // The decoders below test for an object before they get here, so for them this line changes
  // nothing.
  if (!obj.is_object()) return kZeroTime;
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return kZeroTime;
  // The type has to be settled before get_ref borrows the string. A number or list is an error and
  // not the zero time, so a damaged record is not mistaken for one whose time was never set.
  if (!it->is_string()) return json::TypeError(it->type_name(), key, "time");
  Result<Time> t = ParseLedgerTime(it->get_ref<const std::string&>());
  if (!t) return util::Wrapf(t.error(), "{}", key);
  return t;
}

// Valid JSON is not enough: a bare list, number or null is refused too, so the decoders can look
// up members at once.
Result<json::Value> parseObject(std::string_view text, std::string_view what) {
  Result<json::Value> v = json::Parse(text);
  if (!v) return util::Wrapf(v.error(), "decode {}", what);
  if (!v->is_object()) {
    return util::Errorf("decode {}: cannot unmarshal {} into {}", what, v->type_name(), what);
  }
  return v;
}

// Members of one record decode with LS_TRY; any failure is the record's
// decoding error ("decode lease: ...").
#define REC_TRY(decl, expr, what)                            \
  auto LS_CONCAT(_rec_, __LINE__) = (expr);                  \
  if (!LS_CONCAT(_rec_, __LINE__))                           \
    return util::Wrapf(LS_CONCAT(_rec_, __LINE__).error(), "decode {}", what); \
  decl = std::move(LS_CONCAT(_rec_, __LINE__)).value()

// The zero time is written out as text, not skipped. An encoder that wants the member left out has
// to test for that itself, as EncodeTokenRequest does.
void timeMember(json::Writer& w, std::string_view key, Time t) {
  w.Key(key).String(FormatLedgerTime(t));
}

// Writes only the object, so the caller must have written its key first.
void writeAttachment(json::Writer& w, const Attachment& a) {
  w.BeginObject();
  w.Key("filename").String(a.filename);
  w.Key("content_type").String(a.content_type);
  w.Key("data_base64").String(a.data_base64);
  w.EndObject();
}

// Errors go back without the record's name, since DecodeTicket adds it through REC_TRY.
Result<Attachment> readAttachment(const json::Value& v) {
  Attachment a;
  if (!v.is_object()) return json::TypeError(v.type_name(), "attachment", "object");
  LS_TRY(a.filename, json::GetString(v, "filename"));
  LS_TRY(a.content_type, json::GetString(v, "content_type"));
  LS_TRY(a.data_base64, json::GetString(v, "data_base64"));
  return a;
}

}  // namespace

// Rounds down, not toward zero: one nanosecond before 1970 is -1 / 1'000'000'000, which truncates
// to 0 with a remainder, and floorDiv corrects it to -1.
int64_t UnixSeconds(Time t) {
  if (IsZeroTime(t)) return kZeroUnix;
  return floorDiv(duration_cast<nanoseconds>(t.time_since_epoch()).count(), 1'000'000'000);
}

std::string FormatLedgerTime(Time t) {
  if (IsZeroTime(t)) return std::string(kZeroText);
  return util::FormatRFC3339Nano(t);
}

// The inverse of FormatLedgerTime, including the zero time.
Result<Time> ParseLedgerTime(std::string_view s) {
  // Must come before the year check, which would refuse year 1. Only this exact spelling counts as
  // the zero time.
  if (s == kZeroText) return kZeroTime;
  // A nanosecond time_point spans the years 1678 to 2261; anything outside
  // (other than the zero time) cannot be held without wrapping around.
  if (s.size() >= 4) {
    // The limits are the whole years that fit, so 1678 and 2261 pass while 1677 and 2262 are
    // refused, although parts of both would fit. If the first four characters are not a complete
    // number, the check is skipped and ParseRFC3339 judges the text.
    int y = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + 4, y);
    if (ec == std::errc() && p == s.data() + 4 && (y < 1678 || y > 2261)) {
      return util::Errorf("parsing time {}: year out of the supported range", util::Quote(s));
    }
  }
  return util::ParseRFC3339(s);
}

std::string FormatFeeRate(double rate) { return json::FormatFloatShortest(rate); }

Result<double> ParseFeeRate(std::string_view text) {
  double v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The number must fill the whole text: for "2.5%" from_chars stops at the percent sign, p falls
  // short of the end and the text is refused. A value too large for a double fails through ec.
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) {
    return util::Errorf("parse fee rate {:?}: invalid syntax", std::string(text));
  }
  return v;
}

// Added up afresh on each call, so there is no stored total to keep in step with the list; an
// empty list gives 0.
int64_t Account::PendingTotal() const {
  int64_t sum = 0;
  for (const PendingEarning& e : pending) sum += e.amount;
  return sum;
}

std::string EncodeAccount(const Account& a) {
  json::Writer w(64 + a.pending.size() * 96);
  w.BeginObject();
  w.Key("spendable").Int(a.spendable);
  // An account with nothing pending has no "pending" member at all, which DecodeAccount reads back
  // as an empty list.
  if (!a.pending.empty()) {
    w.Key("pending").BeginArray();
    for (const PendingEarning& e : a.pending) {
      w.BeginObject();
      w.Key("lease_id").String(e.lease_id);
      w.Key("amount").Int(e.amount);
      timeMember(w, "matures_at", e.matures_at);
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("rank").Int(a.rank);
  w.EndObject();
  return w.Take();
}

Result<Account> DecodeAccount(std::string_view text) {
  constexpr std::string_view what = "account";
  REC_TRY(json::Value v, parseObject(text, what), what);
  Account a;
  // REC_TRY expands to several statements and names its temporary after the line, so each use
  // needs a line of its own and cannot be the body of an if without braces.
  REC_TRY(a.spendable, json::GetInt(v, "spendable"), what);
  REC_TRY(a.rank, json::GetInt(v, "rank"), what);
  auto it = v.find("pending");
  if (it != v.end() && !it->is_null()) {
    if (!it->is_array()) {
      // There is no Result to unwrap here, so the "decode account" wrapping that REC_TRY would add
      // is written by hand.
      return util::Wrapf(json::TypeError(it->type_name(), "pending", "list"), "decode {}", what);
    }
    for (const json::Value& e : *it) {
      if (!e.is_object()) {
        return util::Wrapf(json::TypeError(e.type_name(), "pending", "object"), "decode {}", what);
      }
      PendingEarning pe;
      REC_TRY(pe.lease_id, json::GetString(e, "lease_id"), what);
      REC_TRY(pe.amount, json::GetInt(e, "amount"), what);
      REC_TRY(pe.matures_at, getTime(e, "matures_at"), what);
      // Entries keep the order of the text, so a round trip leaves the list's order unchanged.
      a.pending.push_back(std::move(pe));
    }
  }
  return a;
}

// Writes every member, zero amounts and zero times included, so a lease's text has the same shape
// in every status.
std::string EncodeLease(const Lease& l) {
  json::Writer w(512);
  w.BeginObject();
  w.Key("id").String(l.id);
  w.Key("requester_pubkey").String(l.requester_pubkey);
  w.Key("provider_pubkey").String(l.provider_pubkey);
  w.Key("provider_peer_id").String(l.provider_peer_id);
  w.Key("hash").String(l.hash);
  w.Key("blocks").Int(l.blocks);
  w.Key("deposit_remaining").Int(l.deposit_remaining);
  w.Key("reserve_contribution").Int(l.reserve_contribution);
  w.Key("first_period_payment").Int(l.first_period_payment);
  w.Key("first_period_remaining").Int(l.first_period_remaining);
  timeMember(w, "last_settled_at", l.last_settled_at);
  w.Key("grace_time").Int(l.grace_time);
  w.Key("status").String(l.status);
  timeMember(w, "opened_at", l.opened_at);
  w.EndObject();
  return w.Take();
}

// Checks the members one at a time, not against each other; status is carried over as text without
// comparing it to the known lease states.
Result<Lease> DecodeLease(std::string_view text) {
  constexpr std::string_view what = "lease";
  REC_TRY(json::Value v, parseObject(text, what), what);
  Lease l;
  REC_TRY(l.id, json::GetString(v, "id"), what);
  REC_TRY(l.requester_pubkey, json::GetString(v, "requester_pubkey"), what);
  REC_TRY(l.provider_pubkey, json::GetString(v, "provider_pubkey"), what);
  REC_TRY(l.provider_peer_id, json::GetString(v, "provider_peer_id"), what);
  REC_TRY(l.hash, json::GetString(v, "hash"), what);
  REC_TRY(l.blocks, json::GetInt(v, "blocks"), what);
  REC_TRY(l.deposit_remaining, json::GetInt(v, "deposit_remaining"), what);
  REC_TRY(l.reserve_contribution, json::GetInt(v, "reserve_contribution"), what);
  REC_TRY(l.first_period_payment, json::GetInt(v, "first_period_payment"), what);
  REC_TRY(l.first_period_remaining, json::GetInt(v, "first_period_remaining"), what);
  // A lease stored with the zero time gets kZeroTime back, so IsZeroTime gives the same answer
  // after a round trip.
  REC_TRY(l.last_settled_at, getTime(v, "last_settled_at"), what);
  REC_TRY(l.grace_time, json::GetInt(v, "grace_time"), what);
  REC_TRY(l.status, json::GetString(v, "status"), what);
  REC_TRY(l.opened_at, getTime(v, "opened_at"), what);
  return l;
}

std::string EncodeTokenRequest(const TokenRequest& r) {
  json::Writer w(256);
  w.BeginObject();
  w.Key("id").String(r.id);
  w.Key("pubkey").String(r.pubkey);
  w.Key("kind").String(r.kind);
  w.Key("amount").Int(r.amount);
  w.Key("status").String(r.status);
  // Left out when empty, so reading such a request back relies on GetString accepting a missing
  // member.
  if (!r.reason.empty()) w.Key("reason").String(r.reason);
  timeMember(w, "requested_at", r.requested_at);
  // An undecided request carries no decided_at; getTime turns the missing member back into the
  // zero time.
  if (!IsZeroTime(r.decided_at)) timeMember(w, "decided_at", r.decided_at);
  w.EndObject();
  return w.Take();
}

Result<TokenRequest> DecodeTokenRequest(std::string_view text) {
  constexpr std::string_view what = "token request";
  REC_TRY(json::Value v, parseObject(text, what), what);
  TokenRequest r;
  REC_TRY(r.id, json::GetString(v, "id"), what);
  REC_TRY(r.pubkey, json::GetString(v, "pubkey"), what);
  REC_TRY(r.kind, json::GetString(v, "kind"), what);
  REC_TRY(r.amount, json::GetInt(v, "amount"), what);
  REC_TRY(r.status, json::GetString(v, "status"), what);
  REC_TRY(r.reason, json::GetString(v, "reason"), what);
  REC_TRY(r.requested_at, getTime(v, "requested_at"), what);
  REC_TRY(r.decided_at, getTime(v, "decided_at"), what);
  return r;
}

std::string EncodeRelease(const Release& r) {
  json::Writer w(256 + r.changelog.size());
  w.BeginObject();
  w.Key("version").String(r.version);
  w.Key("changelog").String(r.changelog);
  w.Key("critical").Bool(r.critical);
  timeMember(w, "published_at", r.published_at);
  w.EndObject();
  return w.Take();
}

// A missing or null published_at decodes to the zero time, not to an error.
Result<Release> DecodeRelease(std::string_view text) {
  constexpr std::string_view what = "release";
  REC_TRY(json::Value v, parseObject(text, what), what);
  Release r;
  REC_TRY(r.version, json::GetString(v, "version"), what);
  REC_TRY(r.changelog, json::GetString(v, "changelog"), what);
  REC_TRY(r.critical, json::GetBool(v, "critical"), what);
  REC_TRY(r.published_at, getTime(v, "published_at"), what);
  return r;
}

std::string EncodeTicket(const Ticket& t) {
  json::Writer w(512);
  w.BeginObject();
  w.Key("id").String(t.id);
  w.Key("pubkey").String(t.pubkey);
  w.Key("subject").String(t.subject);
  w.Key("status").String(t.status);
  w.Key("messages");
  // No messages is written as null, unlike an account's pending list, which is omitted.
  // DecodeTicket takes a missing member, null and an empty list alike.
  if (t.messages.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const TicketMessage& m : t.messages) {
      w.BeginObject();
      w.Key("from").String(m.from);
      w.Key("body").String(m.body);
      // The key is written only together with its object, so a message without an attachment has
      // no such member.
      if (m.attachment) {
        w.Key("attachment");
        writeAttachment(w, *m.attachment);
      }
      timeMember(w, "at", m.at);
      w.EndObject();
    }
    w.EndArray();
  }
  timeMember(w, "created_at", t.created_at);
  timeMember(w, "updated_at", t.updated_at);
  w.EndObject();
  return w.Take();
}

Result<Ticket> DecodeTicket(std::string_view text) {
  constexpr std::string_view what = "ticket";
  REC_TRY(json::Value v, parseObject(text, what), what);
  Ticket t;
  REC_TRY(t.id, json::GetString(v, "id"), what);
  REC_TRY(t.pubkey, json::GetString(v, "pubkey"), what);
  REC_TRY(t.subject, json::GetString(v, "subject"), what);
  REC_TRY(t.status, json::GetString(v, "status"), what);
  auto it = v.find("messages");
  if (it != v.end() && !it->is_null()) {
    if (!it->is_array()) {
      return util::Wrapf(json::TypeError(it->type_name(), "messages", "list"), "decode {}", what);
    }
    for (const json::Value& m : *it) {
      if (!m.is_object()) {
        // One malformed message fails the whole ticket; it is not skipped, so a thread never comes
        // back with a gap.
        return util::Wrapf(json::TypeError(m.type_name(), "messages", "object"), "decode {}",
                           what);
      }
      TicketMessage tm;
      REC_TRY(tm.from, json::GetString(m, "from"), what);
      REC_TRY(tm.body, json::GetString(m, "body"), what);
      auto at = m.find("attachment");
      // Missing and null both leave tm.attachment unset, which keeps "no attachment" distinct from
      // one whose fields are empty.
      if (at != m.end() && !at->is_null()) {
        REC_TRY(tm.attachment, readAttachment(*at), what);
      }
      REC_TRY(tm.at, getTime(m, "at"), what);
      t.messages.push_back(std::move(tm));
    }
  }
  REC_TRY(t.created_at, getTime(v, "created_at"), what);
  REC_TRY(t.updated_at, getTime(v, "updated_at"), what);
  return t;
}

// Unlike the records above, this has no matching decoder here, so no reader in these functions
// constrains its member names.
std::string EncodeSettleResult(const SettleResult& s) {
  json::Writer w(160);
  w.BeginObject();
  w.Key("lease_id").String(s.lease_id);
  w.Key("gross_owed").Int(s.gross_owed);
  w.Key("fee_amt").Int(s.fee_amt);
  w.Key("provider_amt").Int(s.provider_amt);
  w.Key("deposit_remaining").Int(s.deposit_remaining);
  w.Key("status").String(s.status);
  w.EndObject();
  return w.Take();
}

}  // namespace lodestash::center
