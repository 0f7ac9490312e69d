// The bounds on bootstrap grants. Registration is free and a key costs
// nothing to make, so without a bound every fresh key would mint a grant.
// Counters live in the "system" bucket and change in the registration's own
// transaction, so a restart resets nothing:
//
//   "grants_day"            -> "<day> <grants> <tokens>"   the day in all
//   "grants_addr/<group>"   -> "<day> <grants>"            one address group
//
// Only addresses that received a grant have a counter, so there are at most
// grantsPerDay of them; the first grant of a new day removes the old day's.
#include <charconv>

#include "center/ledger.h"
#include "util/format.h"

namespace lodestash::center {

namespace {

constexpr std::string_view kGrantsDayKey = "grants_day";
constexpr std::string_view kGrantsAddrPrefix = "grants_addr/";
constexpr int64_t kSecondsPerDay = 86400;

int64_t utcDay(Time now) {
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return secs >= 0 ? secs / kSecondsPerDay : (secs - kSecondsPerDay + 1) / kSecondsPerDay;
}

// Space-separated integers; nullopt when the text is not exactly `n` of them.
std::optional<std::vector<int64_t>> parseInts(std::string_view text, size_t n) {
  std::vector<int64_t> out;
  const char* p = text.data();
  const char* end = text.data() + text.size();
  while (p < end && out.size() < n) {
    int64_t v = 0;
    auto [next, ec] = std::from_chars(p, end, v);
    if (ec != std::errc()) return std::nullopt;
    out.push_back(v);
    p = next;
    if (p < end && *p == ' ') ++p;
  }
  if (out.size() != n || p != end) return std::nullopt;
  return out;
}

// The day's totals as stored; a missing or unreadable record counts as none.
GrantDay readDay(const std::optional<std::string>& raw) {
  if (!raw) return GrantDay{};
  auto v = parseInts(*raw, 3);
  if (!v) return GrantDay{};
  return GrantDay{(*v)[0], (*v)[1], (*v)[2]};
}

// Removes every address counter (those of an earlier day).
Status dropAddressCounters(WriteTxn& tx) {
  std::vector<std::string> old;
  LS_TRY_STATUS(
      tx.ForEach(Bucket::kSystem, [&](std::string_view k, std::string_view) -> Result<bool> {
        if (k.starts_with(kGrantsAddrPrefix)) old.emplace_back(k);
        return true;
      }));
  for (const std::string& k : old) LS_TRY_STATUS(tx.Delete(Bucket::kSystem, k));
  return util::Ok();
}

}  // namespace

Result<int64_t> Ledger::takeGrant(WriteTxn& tx, const GrantOrigin& origin) const {
  int64_t today = utcDay(origin.now);
  LS_TRY(std::optional<std::string> rawDay, tx.Get(Bucket::kSystem, kGrantsDayKey));
  GrantDay day = readDay(rawDay);
  if (day.day != today) {
    LS_TRY_STATUS(dropAddressCounters(tx));
    day = GrantDay{today, 0, 0};
  }
  if (day.grants >= s_.grantsPerDay) return 0;

  // An address that is not one (no group) shares a single counter.
  std::string addrKey = std::string(kGrantsAddrPrefix) + origin.addressGroup;
  LS_TRY(std::optional<std::string> rawAddr, tx.Get(Bucket::kSystem, addrKey));
  int64_t addrGrants = 0;
  if (rawAddr) {
    auto v = parseInts(*rawAddr, 2);
    // An unreadable counter grants nothing rather than starting over.
    addrGrants = !v ? s_.grantsPerAddressPerDay : ((*v)[0] == today ? (*v)[1] : 0);
  }
  if (addrGrants >= s_.grantsPerAddressPerDay) return 0;

  int64_t grant = s_.bootstrapGrant;
  day.grants += 1;
  if (__builtin_add_overflow(day.tokens, grant, &day.tokens)) day.tokens = INT64_MAX;
  LS_TRY_STATUS(tx.Put(Bucket::kSystem, addrKey, fmt::format("{} {}", today, addrGrants + 1)));
  LS_TRY_STATUS(tx.Put(Bucket::kSystem, kGrantsDayKey,
                       fmt::format("{} {} {}", day.day, day.grants, day.tokens)));
  return grant;
}

Result<GrantDay> Ledger::GrantsOn(Time now) const {
  GrantDay out{utcDay(now), 0, 0};
  Status st = View([&](ReadTxn& tx) -> Status {
    LS_TRY(std::optional<std::string> raw, tx.Get(Bucket::kSystem, kGrantsDayKey));
    GrantDay day = readDay(raw);
    if (day.day == out.day) out = day;
    return util::Ok();
  });
  if (!st) return st.error();
  return out;
}

}  // namespace lodestash::center
