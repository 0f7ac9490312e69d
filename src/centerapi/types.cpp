/*
 * Converts the center's wire records to and from JSON, with one WriteJSON and one ReadJSON
 * overload per record. Writing streams the members to a Writer in a fixed order; lists and nested
 * records go through small helpers that call back into the WriteJSON overloads. Reading wraps the
 * parsed value in a temporary Fields, chains one call per member and ends with Done, which returns
 * the first error. The key strings are spelled out by hand in both directions, so a renamed, added
 * or retyped member has to change in both overloads, or the two sides stop agreeing.
 */
#include "centerapi/types.h"

namespace lodestash::centerapi {

namespace json = util::json;
using json::Value;
using json::Writer;

namespace {

// Reads members into fields, remembering the first error.
class Fields {
 public:
  // Null is accepted along with objects, so a null record is not an error at this point. Any other
  // kind sets the error before a member is read, but the chain still runs and the error only comes
  // out in Done.
  explicit Fields(const Value& j) : j_(j) {
    if (!j.is_object() && !j.is_null()) {
      // The last branch stands for numbers, which remain once the other kinds are ruled out. For
      // example, the text [1] gives "json: cannot unmarshal array into an object".
      err_ = util::Errorf("json: cannot unmarshal {} into an object",
                          j.is_array() ? "array" : j.is_string() ? "string"
                                       : j.is_boolean()          ? "bool"
                                                                 : "number");
    }
  }
  // The scalar readers hand the getter's Result to take, which stores the value or notes the
  // error. They do not look at err_ first, so scalars later in the chain are still read after a
  // failure, unlike the nested readers that go through sub.
  Fields& Str(const char* key, std::string& out) { return take(json::GetString(j_, key), out); }
  Fields& Int(const char* key, int64_t& out) { return take(json::GetInt(j_, key), out); }
  Fields& Dbl(const char* key, double& out) { return take(json::GetDouble(j_, key), out); }
  Fields& Bool(const char* key, bool& out) { return take(json::GetBool(j_, key), out); }
  // Replaces the whole vector on success, whereas List and IntMap add to what out already holds.
  Fields& Strs(const char* key, std::vector<std::string>& out) {
    return take(json::GetStringList(j_, key), out);
  }
  // Fills out in place, so a missing or null member leaves the nested record with the values it
  // had. A failure inside the nested ReadJSON becomes this reader's error.
  template <class T>
  Fields& Obj(const char* key, T& out) {
    if (const Value* v = sub(key, Value::value_t::object, "object")) note(ReadJSON(*v, out));
    return *this;
  }
  // Keeps absent apart from present but empty: a missing or null member leaves out alone, while an
  // empty object {} engages it.
  template <class T>
  Fields& OptObj(const char* key, std::optional<T>& out) {
    if (const Value* v = sub(key, Value::value_t::object, "object")) {
      T t;
      note(ReadJSON(*v, t));
      // Stored even when the nested read failed, so out may hold a half-filled record. Callers
      // have to go by the status from Done, not by whether out is engaged.
      out = std::move(t);
    }
    return *this;
  }
  // Appends one T per array item and does not clear out first, so reading twice into the same
  // record doubles the list. An empty array adds nothing and ends the same as a missing member.
  template <class T>
  Fields& List(const char* key, std::vector<T>& out) {
    if (const Value* v = sub(key, Value::value_t::array, "array")) {
      for (const auto& item : *v) {
        T t;
        // A bad item does not end the loop: it is still pushed and the later ones are read too.
        // With the first and third of three items bad, out gains three entries and the error is
        // the first item's.
        note(ReadJSON(item, t));
        out.push_back(std::move(t));
      }
    }
    return *this;
  }
  // For objects whose keys are data rather than fixed member names.
  Fields& IntMap(const char* key, std::map<std::string, int64_t>& out) {
    if (const Value* v = sub(key, Value::value_t::object, "object")) {
      for (auto it = v->begin(); it != v->end(); ++it) {
        // Fractions, strings and null are all refused. For {"a": 3, "b": 1.5, "c": 4} the map gets
        // a = 3, then the loop stops at b with an error and c is not read.
        if (!it.value().is_number_integer()) {
          note(json::TypeError("value", key, "map[string]int64"));
          break;
        }
        // Overwrites an entry with the same key and leaves the other entries of out in place.
        out[it.key()] = it.value().get<int64_t>();
      }
    }
    return *this;
  }
  // Ends a chain. The Status is returned by value, so it outlives the temporary Fields. Members
  // stored before or after the failure stay in the record, which is therefore only usable when
  // this returns Ok.
  util::Status Done() const {
    if (err_) return *err_;
    return util::Ok();
  }

 private:
  // Moves a good value into out; on failure out keeps its old value.
  template <class T>
  Fields& take(util::Result<T> r, T& out) {
    if (r) {
      out = std::move(*r);
    } else {
      note(r.error());
    }
    return *this;
  }
  // Later failures are dropped, so the reported error belongs to the first failing call in the
  // chain, whatever the order of members in the JSON text.
  void note(const util::Status& st) {
    if (!st && !err_) err_ = st.error();
  }
  // The member when it has the wanted type; null for missing or JSON null.
  const Value* sub(const char* key, Value::value_t type, const char* want) {
    // Once something has failed, nested members are no longer entered, since the record is
    // rejected anyway. The object test has to come before find, because a null record also gets
    // here.
    if (err_ || !j_.is_object()) return nullptr;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    // The kinds must match exactly, with no conversion: a single string where a list is wanted is
    // an error, not a list of one.
    if (it->type() != type) {
      note(json::TypeError(it->type_name(), key, want));
      return nullptr;
    }
    // Points into the value being read, so it is good only while that value is alive and
    // unchanged.
    return &*it;
  }
  // A reference, not a copy, so the parsed value must outlive the reader. Each ReadJSON keeps to
  // this by building and using Fields within one expression.
  const Value& j_;
  // Empty while nothing has failed, and never replaced once set.
  std::optional<util::Error> err_;
};

// Overload resolution picks the WriteJSON for the element type, so a new list element type needs
// its own overload. The caller writes the key first. An empty list comes out as [], not null.
template <class T>
void writeList(Writer& w, const std::vector<T>& list) {
  w.BeginArray();
  for (const auto& v : list) WriteJSON(w, v);
  w.EndArray();
}

// Strings need a separate helper because the WriteJSON overloads cover records only.
void writeStrings(Writer& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

}  // namespace

// ---- accounts ----
void WriteJSON(Writer& w, const RegisterRequest& v) {
  // Members leave in the order of the chain, so moving a call changes the output text even though
  // readers look members up by key.
  w.BeginObject().Key("pubkey").String(v.pubkey).Key("timestamp").Int(v.timestamp)
      .Key("signature").String(v.signature).EndObject();
}
util::Status ReadJSON(const Value& j, RegisterRequest& v) {
  // The order of these calls does not affect which members are found, only which error is reported
  // when several are bad.
  return Fields(j).Str("pubkey", v.pubkey).Int("timestamp", v.timestamp)
      .Str("signature", v.signature).Done();
}
void WriteJSON(Writer& w, const RegisterResponse& v) {
  // A false flag and a zero amount are still written; leaving a member out takes an explicit test,
  // as in the LeaseStatus writer.
  w.BeginObject().Key("created").Bool(v.created).Key("spendable").Int(v.spendable).EndObject();
}
util::Status ReadJSON(const Value& j, RegisterResponse& v) {
  return Fields(j).Bool("created", v.created).Int("spendable", v.spendable).Done();
}
void WriteJSON(Writer& w, const BalanceResponse& v) {
  w.BeginObject().Key("spendable").Int(v.spendable)
      .Key("pending_deposits_total").Int(v.pending_deposits_total).EndObject();
}
util::Status ReadJSON(const Value& j, BalanceResponse& v) {
  return Fields(j).Int("spendable", v.spendable)
      .Int("pending_deposits_total", v.pending_deposits_total).Done();
}

// ---- leases ----
void WriteJSON(Writer& w, const OpenLeaseRequest& v) {
  // The three provider and content strings are written even when empty, so a receiver sees every
  // key of this request.
  w.BeginObject().Key("requester_pubkey").String(v.requester_pubkey)
      .Key("provider_pubkey").String(v.provider_pubkey)
      .Key("provider_peer_id").String(v.provider_peer_id).Key("hash").String(v.hash)
      .Key("blocks").Int(v.blocks).Key("timestamp").Int(v.timestamp)
      .Key("signature").String(v.signature).EndObject();
}
util::Status ReadJSON(const Value& j, OpenLeaseRequest& v) {
  // Checks JSON types only. A negative blocks value, for example, passes as an integer, so range
  // rules belong to the caller.
  return Fields(j).Str("requester_pubkey", v.requester_pubkey)
      .Str("provider_pubkey", v.provider_pubkey).Str("provider_peer_id", v.provider_peer_id)
      .Str("hash", v.hash).Int("blocks", v.blocks).Int("timestamp", v.timestamp)
      .Str("signature", v.signature).Done();
}
void WriteJSON(Writer& w, const OpenLeaseResponse& v) {
  w.BeginObject().Key("lease_id").String(v.lease_id).Key("deposit").Int(v.deposit)
      .Key("reserve").Int(v.reserve).Key("first_period").Int(v.first_period)
      .Key("status").String(v.status).EndObject();
}
util::Status ReadJSON(const Value& j, OpenLeaseResponse& v) {
  return Fields(j).Str("lease_id", v.lease_id).Int("deposit", v.deposit).Int("reserve", v.reserve)
      .Int("first_period", v.first_period).Str("status", v.status).Done();
}
// Confirm, cancel and close requests are aliases of this one type, so a member added here appears
// in all three bodies.
void WriteJSON(Writer& w, const LeaseActionRequest& v) {
  w.BeginObject().Key("requester_pubkey").String(v.requester_pubkey)
      .Key("lease_id").String(v.lease_id).Key("timestamp").Int(v.timestamp)
      .Key("signature").String(v.signature).EndObject();
}
util::Status ReadJSON(const Value& j, LeaseActionRequest& v) {
  return Fields(j).Str("requester_pubkey", v.requester_pubkey).Str("lease_id", v.lease_id)
      .Int("timestamp", v.timestamp).Str("signature", v.signature).Done();
}
void WriteJSON(Writer& w, const ConfirmLeaseResponse& v) {
  w.BeginObject().Key("status").String(v.status)
      .Key("last_known_good_unix").Int(v.last_known_good_unix).EndObject();
}
util::Status ReadJSON(const Value& j, ConfirmLeaseResponse& v) {
  return Fields(j).Str("status", v.status).Int("last_known_good_unix", v.last_known_good_unix).Done();
}
// Shared by the cancel and close responses through their aliases.
void WriteJSON(Writer& w, const RefundResponse& v) {
  w.BeginObject().Key("refund").Int(v.refund).EndObject();
}
util::Status ReadJSON(const Value& j, RefundResponse& v) {
  return Fields(j).Int("refund", v.refund).Done();
}
void WriteJSON(Writer& w, const LeaseListRequest& v) {
  w.BeginObject().Key("requester_pubkey").String(v.requester_pubkey).Key("lease_ids");
  // The chain stops after the key because the helper takes the Writer itself. Its array is that
  // key's value, so nothing may be written in between.
  writeStrings(w, v.lease_ids);
  w.Key("timestamp").Int(v.timestamp).Key("signature").String(v.signature).EndObject();
}
util::Status ReadJSON(const Value& j, LeaseListRequest& v) {
  // A lease_ids member of the wrong type still lets timestamp and signature be read, but Done
  // returns the lease_ids error.
  return Fields(j).Str("requester_pubkey", v.requester_pubkey).Strs("lease_ids", v.lease_ids)
      .Int("timestamp", v.timestamp).Str("signature", v.signature).Done();
}
void WriteJSON(Writer& w, const LeaseStatusResult& v) {
  w.BeginObject().Key("lease_id").String(v.lease_id).Key("status").String(v.status)
      .Key("deposit_remaining").Int(v.deposit_remaining).EndObject();
}
util::Status ReadJSON(const Value& j, LeaseStatusResult& v) {
  return Fields(j).Str("lease_id", v.lease_id).Str("status", v.status)
      .Int("deposit_remaining", v.deposit_remaining).Done();
}
// The list sits inside an object under "results" rather than being the top-level value. Heartbeat
// and lease status answers both use this form.
void WriteJSON(Writer& w, const LeaseResultsResponse& v) {
  w.BeginObject().Key("results");
  writeList(w, v.results);
  w.EndObject();
}
util::Status ReadJSON(const Value& j, LeaseResultsResponse& v) {
  return Fields(j).List("results", v.results).Done();
}
void WriteJSON(Writer& w, const LeaseStatus& v) {
  w.BeginObject().Key("lease_id").String(v.lease_id).Key("hash").String(v.hash)
      .Key("requester_pubkey").String(v.requester_pubkey).Key("status").String(v.status)
      .Key("deposit_remaining").Int(v.deposit_remaining);
  // Left out when empty, so the key's absence is normal output and a reader must not insist on it.
  if (!v.provider_peer_id.empty()) w.Key("provider_peer_id").String(v.provider_peer_id);
  w.EndObject();
}
util::Status ReadJSON(const Value& j, LeaseStatus& v) {
  return Fields(j).Str("lease_id", v.lease_id).Str("hash", v.hash)
      .Str("requester_pubkey", v.requester_pubkey).Str("status", v.status)
      .Int("deposit_remaining", v.deposit_remaining)
      .Str("provider_peer_id", v.provider_peer_id).Done();
}
void WriteJSON(Writer& w, const LeasesForProviderResponse& v) {
  w.BeginObject().Key("leases");
  writeList(w, v.leases);
  w.EndObject();
}
util::Status ReadJSON(const Value& j, LeasesForProviderResponse& v) {
  // Every lease is read even if one is bad, but one bad lease makes the whole response fail.
  return Fields(j).List("leases", v.leases).Done();
}

// ---- roster, bootstrap, ranks ----
void WriteJSON(Writer& w, const OfficialNodeInfo& v) {
  w.BeginObject().Key("pubkey").String(v.pubkey).Key("peer_id").String(v.peer_id).Key("multiaddrs");
  // Written between the key and EndObject; the object has to stay open until the helper has closed
  // its array.
  writeStrings(w, v.multiaddrs);
  w.EndObject();
}
util::Status ReadJSON(const Value& j, OfficialNodeInfo& v) {
  return Fields(j).Str("pubkey", v.pubkey).Str("peer_id", v.peer_id)
      .Strs("multiaddrs", v.multiaddrs).Done();
}
void WriteJSON(Writer& w, const OfficialNodesResponse& v) {
  w.BeginObject().Key("nodes");
  writeList(w, v.nodes);
  w.EndObject();
}
util::Status ReadJSON(const Value& j, OfficialNodesResponse& v) {
  // A failure inside any node travels up through List to this Done, so the caller gets one status
  // for the whole tree.
  return Fields(j).List("nodes", v.nodes).Done();
}
void WriteJSON(Writer& w, const BootstrapPeerInfo& v) {
  w.BeginObject().Key("peer_id").String(v.peer_id).Key("multiaddrs");
  // Same shape as an official node without pubkey, but with its own overloads, so a change to one
  // does not reach the other.
  writeStrings(w, v.multiaddrs);
  w.EndObject();
}
util::Status ReadJSON(const Value& j, BootstrapPeerInfo& v) {
  return Fields(j).Str("peer_id", v.peer_id).Strs("multiaddrs", v.multiaddrs).Done();
}
void WriteJSON(Writer& w, const BootstrapPeersResponse& v) {
  w.BeginObject().Key("peers");
  writeList(w, v.peers);
  w.EndObject();
}
util::Status ReadJSON(const Value& j, BootstrapPeersResponse& v) {
  return Fields(j).List("peers", v.peers).Done();
}
void WriteJSON(Writer& w, const RanksResponse& v) {
  w.BeginObject().Key("ranks").BeginObject();
  // The order is that of std::string comparison, not numeric: "n10" comes before "n2".
  for (const auto& [k, r] : v.ranks) w.Key(k).Int(r);  // sorted keys, like Go's map encoding
  // The first call closes the map of ranks, the second the record around it.
  w.EndObject().EndObject();
}
util::Status ReadJSON(const Value& j, RanksResponse& v) {
  // A rank that is not an integer fails the record, though entries read before it are already in
  // v.ranks.
  return Fields(j).IntMap("ranks", v.ranks).Done();
}

// ---- token requests ----
void WriteJSON(Writer& w, const TokenRequestCreateRequest& v) {
  // No status or id goes out here; those members exist only in TokenRequestInfo.
  w.BeginObject().Key("pubkey").String(v.pubkey).Key("kind").String(v.kind)
      .Key("amount").Int(v.amount).Key("timestamp").Int(v.timestamp)
      .Key("signature").String(v.signature).EndObject();
}
util::Status ReadJSON(const Value& j, TokenRequestCreateRequest& v) {
  return Fields(j).Str("pubkey", v.pubkey).Str("kind", v.kind).Int("amount", v.amount)
      .Int("timestamp", v.timestamp).Str("signature", v.signature).Done();
}
void WriteJSON(Writer& w, const TokenRequestInfo& v) {
  w.BeginObject().Key("id").String(v.id).Key("pubkey").String(v.pubkey).Key("kind").String(v.kind)
      .Key("amount").Int(v.amount).Key("status").String(v.status);
  // The two tests below split the chain so that optional members keep their place: reason, when
  // present, always comes before requested_at_unix.
  if (!v.reason.empty()) w.Key("reason").String(v.reason);
  w.Key("requested_at_unix").Int(v.requested_at_unix);
  // Zero means undecided and is dropped. With requested_at_unix = 100 and decided_at_unix = 0, the
  // object ends after "requested_at_unix": 100.
  if (v.decided_at_unix != 0) w.Key("decided_at_unix").Int(v.decided_at_unix);
  w.EndObject();
}
util::Status ReadJSON(const Value& j, TokenRequestInfo& v) {
  return Fields(j).Str("id", v.id).Str("pubkey", v.pubkey).Str("kind", v.kind)
      .Int("amount", v.amount).Str("status", v.status).Str("reason", v.reason)
      .Int("requested_at_unix", v.requested_at_unix).Int("decided_at_unix", v.decided_at_unix)
      .Done();
}
void WriteJSON(Writer& w, const TokenRequestResponse& v) {
  w.BeginObject().Key("request");
  // The nested writer opens and closes its own object, which becomes the value of "request".
  WriteJSON(w, v.request);
  w.EndObject();
}
util::Status ReadJSON(const Value& j, TokenRequestResponse& v) {
  // A missing "request" is not an error: Obj leaves v.request as it was and Done returns Ok.
  return Fields(j).Obj("request", v.request).Done();
}
void WriteJSON(Writer& w, const TokenRequestsResponse& v) {
  w.BeginObject().Key("requests");
  writeList(w, v.requests);
  w.EndObject();
}
util::Status ReadJSON(const Value& j, TokenRequestsResponse& v) {
  return Fields(j).List("requests", v.requests).Done();
}

// ---- releases ----
void WriteJSON(Writer& w, const ReleaseInfo& v) {
  w.BeginObject().Key("version").String(v.version).Key("changelog").String(v.changelog)
      .Key("critical").Bool(v.critical).Key("published_at_unix").Int(v.published_at_unix)
      .EndObject();
}
util::Status ReadJSON(const Value& j, ReleaseInfo& v) {
  // Reads the same members the admin publish request carries, plus published_at_unix.
  return Fields(j).Str("version", v.version).Str("changelog", v.changelog)
      .Bool("critical", v.critical).Int("published_at_unix", v.published_at_unix).Done();
}
void WriteJSON(Writer& w, const ReleasesResponse& v) {
  w.BeginObject().Key("releases");
  writeList(w, v.releases);
  w.EndObject();
}
util::Status ReadJSON(const Value& j, ReleasesResponse& v) {
  return Fields(j).List("releases", v.releases).Done();
}
void WriteJSON(Writer& w, const LatestReleaseResponse& v) {
  w.BeginObject().Key("latest");
  WriteJSON(w, v.latest);
  // The Writer is back at the outer object here, since the nested WriteJSON closed what it opened.
  w.Key("min_supported_version").String(v.min_supported_version)
      .Key("download_url").String(v.download_url);
  // The key is written inside the test as well, because a key without a value would break the
  // object. ReleasesResponse differs: it writes [] for an empty list.
  if (!v.missed_releases.empty()) {
    w.Key("missed_releases");
    writeList(w, v.missed_releases);
  }
  w.EndObject();
}
util::Status ReadJSON(const Value& j, LatestReleaseResponse& v) {
  // When missed_releases is absent, List leaves the vector alone, so the omitted form reads back
  // as an empty list in a fresh record.
  return Fields(j).Obj("latest", v.latest).Str("min_supported_version", v.min_supported_version)
      .Str("download_url", v.download_url).List("missed_releases", v.missed_releases).Done();
}

// ---- tickets ----
void WriteJSON(Writer& w, const AttachmentInfo& v) {
  // The payload is passed on as text; no base64 encoding or decoding happens in these two
  // functions.
  w.BeginObject().Key("filename").String(v.filename).Key("content_type").String(v.content_type)
      .Key("data_base64").String(v.data_base64).EndObject();
}
util::Status ReadJSON(const Value& j, AttachmentInfo& v) {
  return Fields(j).Str("filename", v.filename).Str("content_type", v.content_type)
      .Str("data_base64", v.data_base64).Done();
}
namespace {
// Writes key and value together or nothing at all, so a record without an attachment has no
// "attachment" key instead of a null. It must be called between members, while the object is open.
void writeAttachment(Writer& w, const std::optional<AttachmentInfo>& a) {
  if (a) {
    w.Key("attachment");
    WriteJSON(w, *a);
  }
}
}  // namespace
void WriteJSON(Writer& w, const TicketCreateRequest& v) {
  w.BeginObject().Key("pubkey").String(v.pubkey).Key("subject").String(v.subject)
      .Key("body").String(v.body);
  // Placed between body and timestamp, so the member order stays the same with or without an
  // attachment.
  writeAttachment(w, v.attachment);
  w.Key("timestamp").Int(v.timestamp).Key("signature").String(v.signature).EndObject();
}
util::Status ReadJSON(const Value& j, TicketCreateRequest& v) {
  // An attachment of the wrong kind, such as a string, is an error; a null one counts as none.
  return Fields(j).Str("pubkey", v.pubkey).Str("subject", v.subject).Str("body", v.body)
      .OptObj("attachment", v.attachment).Int("timestamp", v.timestamp)
      .Str("signature", v.signature).Done();
}
void WriteJSON(Writer& w, const TicketMessageRequest& v) {
  w.BeginObject().Key("pubkey").String(v.pubkey).Key("ticket_id").String(v.ticket_id)
      .Key("body").String(v.body);
  writeAttachment(w, v.attachment);
  w.Key("timestamp").Int(v.timestamp).Key("signature").String(v.signature).EndObject();
}
// ticket_id is read like any other member; nothing here compares it with the ticket the caller is
// acting on.
util::Status ReadJSON(const Value& j, TicketMessageRequest& v) {
  return Fields(j).Str("pubkey", v.pubkey).Str("ticket_id", v.ticket_id).Str("body", v.body)
      .OptObj("attachment", v.attachment).Int("timestamp", v.timestamp)
      .Str("signature", v.signature).Done();
}
void WriteJSON(Writer& w, const TicketCloseRequest& v) {
  w.BeginObject().Key("pubkey").String(v.pubkey).Key("ticket_id").String(v.ticket_id)
      .Key("timestamp").Int(v.timestamp).Key("signature").String(v.signature).EndObject();
}
util::Status ReadJSON(const Value& j, TicketCloseRequest& v) {
  return Fields(j).Str("pubkey", v.pubkey).Str("ticket_id", v.ticket_id)
      .Int("timestamp", v.timestamp).Str("signature", v.signature).Done();
}
void WriteJSON(Writer& w, const TicketMessageInfo& v) {
  w.BeginObject().Key("from").String(v.from).Key("body").String(v.body);
  // Messages in a ticket use the same optional form as the requests, so a message without a file
  // has just from, body and at_unix.
  writeAttachment(w, v.attachment);
  w.Key("at_unix").Int(v.at_unix).EndObject();
}
util::Status ReadJSON(const Value& j, TicketMessageInfo& v) {
  return Fields(j).Str("from", v.from).Str("body", v.body).OptObj("attachment", v.attachment)
      .Int("at_unix", v.at_unix).Done();
}
void WriteJSON(Writer& w, const TicketInfo& v) {
  w.BeginObject().Key("id").String(v.id).Key("pubkey").String(v.pubkey)
      .Key("subject").String(v.subject).Key("status").String(v.status).Key("messages");
  // Nests two levels: each message is written by its own WriteJSON, which may in turn write an
  // attachment.
  writeList(w, v.messages);
  w.Key("created_at_unix").Int(v.created_at_unix).Key("updated_at_unix").Int(v.updated_at_unix)
      .EndObject();
}
util::Status ReadJSON(const Value& j, TicketInfo& v) {
  // If one of the four strings before messages fails, the message list is skipped entirely, while
  // the two timestamps are still read.
  return Fields(j).Str("id", v.id).Str("pubkey", v.pubkey).Str("subject", v.subject)
      .Str("status", v.status).List("messages", v.messages)
      .Int("created_at_unix", v.created_at_unix).Int("updated_at_unix", v.updated_at_unix).Done();
}
void WriteJSON(Writer& w, const TicketResponse& v) {
  w.BeginObject().Key("ticket");
  WriteJSON(w, v.ticket);
  w.EndObject();
}
util::Status ReadJSON(const Value& j, TicketResponse& v) {
  return Fields(j).Obj("ticket", v.ticket).Done();
}
void WriteJSON(Writer& w, const TicketsResponse& v) {
  w.BeginObject().Key("tickets");
  // Each ticket is written in full, messages and attachments included, so the text grows with the
  // whole conversation history.
  writeList(w, v.tickets);
  w.EndObject();
}
util::Status ReadJSON(const Value& j, TicketsResponse& v) {
  return Fields(j).List("tickets", v.tickets).Done();
}

// ---- admin ----
void WriteJSON(Writer& w, const AdminSetFeeRequest& v) {
  // Goes through Double, so the reader has to use Dbl; a rate such as 2.5 would not fit the
  // integer calls.
  w.BeginObject().Key("system_fee_rate_percent").Double(v.system_fee_rate_percent).EndObject();
}
util::Status ReadJSON(const Value& j, AdminSetFeeRequest& v) {
  return Fields(j).Dbl("system_fee_rate_percent", v.system_fee_rate_percent).Done();
}
void WriteJSON(Writer& w, const AdminConfigResponse& v) {
  // Two members here are doubles, system_fee_rate_percent and health_grace_time; the other numbers
  // are integers, including the similarly named grace_time.
  w.BeginObject().Key("listen_http_port").Int(v.listen_http_port)
      .Key("grace_time").Int(v.grace_time).Key("unit_seconds").Int(v.unit_seconds)
      .Key("rate").Int(v.rate).Key("system_fee_rate_percent").Double(v.system_fee_rate_percent)
      .Key("bootstrap_grant_tokens").Int(v.bootstrap_grant_tokens)
      .Key("rebalance_reserve_time").Int(v.rebalance_reserve_time)
      .Key("rebalance_reserve_pool_cap").Int(v.rebalance_reserve_pool_cap)
      .Key("first_period_time").Int(v.first_period_time).Key("holding_time").Int(v.holding_time)
      .Key("failure_penalty_rank").Int(v.failure_penalty_rank)
      .Key("health_grace_time").Double(v.health_grace_time)
      .Key("official_node_count").Int(v.official_node_count)
      .Key("download_url").String(v.download_url).EndObject();
}
util::Status ReadJSON(const Value& j, AdminConfigResponse& v) {
  // Each call must match the field's type: Int takes only int64_t and Dbl only double, so changing
  // a field's type without changing the call here does not compile.
  return Fields(j).Int("listen_http_port", v.listen_http_port).Int("grace_time", v.grace_time)
      .Int("unit_seconds", v.unit_seconds).Int("rate", v.rate)
      .Dbl("system_fee_rate_percent", v.system_fee_rate_percent)
      .Int("bootstrap_grant_tokens", v.bootstrap_grant_tokens)
      .Int("rebalance_reserve_time", v.rebalance_reserve_time)
      .Int("rebalance_reserve_pool_cap", v.rebalance_reserve_pool_cap)
      .Int("first_period_time", v.first_period_time).Int("holding_time", v.holding_time)
      .Int("failure_penalty_rank", v.failure_penalty_rank)
      .Dbl("health_grace_time", v.health_grace_time)
      .Int("official_node_count", v.official_node_count).Str("download_url", v.download_url)
      .Done();
}
void WriteJSON(Writer& w, const AdminSetDownloadURLRequest& v) {
  w.BeginObject().Key("download_url").String(v.download_url).EndObject();
}
util::Status ReadJSON(const Value& j, AdminSetDownloadURLRequest& v) {
  return Fields(j).Str("download_url", v.download_url).Done();
}
void WriteJSON(Writer& w, const AdminSetMinVersionRequest& v) {
  w.BeginObject().Key("min_supported_version").String(v.min_supported_version).EndObject();
}
util::Status ReadJSON(const Value& j, AdminSetMinVersionRequest& v) {
  return Fields(j).Str("min_supported_version", v.min_supported_version).Done();
}
void WriteJSON(Writer& w, const AdminDecideTokenRequestRequest& v) {
  // The reason is written even when empty, unlike in TokenRequestInfo, where an empty one is left
  // out.
  w.BeginObject().Key("approve").Bool(v.approve).Key("reason").String(v.reason).EndObject();
}
util::Status ReadJSON(const Value& j, AdminDecideTokenRequestRequest& v) {
  return Fields(j).Bool("approve", v.approve).Str("reason", v.reason).Done();
}
void WriteJSON(Writer& w, const AdminPublishReleaseRequest& v) {
  w.BeginObject().Key("version").String(v.version).Key("changelog").String(v.changelog)
      .Key("critical").Bool(v.critical).EndObject();
}
util::Status ReadJSON(const Value& j, AdminPublishReleaseRequest& v) {
  // A published_at_unix sent along with this request would not be picked up, as the chain does not
  // ask for it.
  return Fields(j).Str("version", v.version).Str("changelog", v.changelog)
      .Bool("critical", v.critical).Done();
}
void WriteJSON(Writer& w, const AdminTicketReplyRequest& v) {
  w.BeginObject().Key("body").String(v.body);
  writeAttachment(w, v.attachment);
  w.EndObject();
}
util::Status ReadJSON(const Value& j, AdminTicketReplyRequest& v) {
  // The reply names neither author nor ticket; only the text and an optional attachment are read.
  return Fields(j).Str("body", v.body).OptObj("attachment", v.attachment).Done();
}
void WriteJSON(Writer& w, const AdminTicketStatusRequest& v) {
  w.BeginObject().Key("status").String(v.status).EndObject();
}
util::Status ReadJSON(const Value& j, AdminTicketStatusRequest& v) {
  // Any string is accepted here; which status values are valid is not checked at this level.
  return Fields(j).Str("status", v.status).Done();
}

}  // namespace lodestash::centerapi
