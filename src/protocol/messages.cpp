/*
 * Turns the peer messages into JSON text and back. The encoders append members to a Writer, so the
 * order of their calls is the order on the wire; the decoders parse the text into a FastObject and
 * fetch members by name. The decoders share decodeWith, which does the parse and the final
 * assignment, while each overload supplies just the member reads. The key strings are spelled out
 * on both sides, so a renamed or added member has to change in Encode and Decode together.
 * RootIndexSignedMessage stands apart: it builds raw bytes to sign, not JSON.
 */
#include "protocol/messages.h"

#include "util/base64.h"
#include "util/json.h"
#include "util/json_fast.h"

namespace lodestash::protocol {

using util::json::FastObject;
using util::json::Writer;

namespace {

// Room for the members around a byte string of n bytes.
size_t sizeFor(size_t n) { return util::Base64EncodedLen(n) + 160; }

// Every decoder fills a fresh message and hands it over only when the whole
// value decoded, so a failed read never leaves a half-filled message behind.
template <class M, class Fill>
util::Status decodeWith(std::string_view text, M* out, Fill fill) {
  LS_TRY(FastObject obj, util::json::ParseFast(text));
  // Starts from the type's defaults rather than from *out, so nothing the caller left in the
  // message carries over into the decoded one.
  M m{};
  // A fill stops at its first bad member; the return here drops m with whatever was read before
  // it.
  LS_TRY_STATUS(fill(obj, m));
  *out = std::move(m);
  return util::Ok();
}

}  // namespace

// The shift falls from 56 to 0, so the most significant byte comes first and the cast keeps the
// low 8 bits of each step: sequence 258 gives six zero bytes, then 1 and 2. The prefix has a fixed
// width, so the payload starts at offset 8 without a separator, and an empty payload leaves just
// the 8 bytes. Signer and verifier must build identical bytes: changing this layout invalidates
// existing signatures.
lodestash::Bytes RootIndexSignedMessage(uint64_t sequence, ByteView payload) {
  lodestash::Bytes msg(8 + payload.size());
  for (int i = 0; i < 8; ++i) msg[i] = static_cast<uint8_t>(sequence >> (56 - 8 * i));
  std::copy(payload.begin(), payload.end(), msg.begin() + 8);
  return msg;
}

// ---- encoding ----

std::string Encode(const StatRequest&) { return "{}"; }

std::string Encode(const StatResponse& m) {
  Writer w(sizeFor(m.SignPubKey.size()));
  w.BeginObject()
      .Key("provider").Bool(m.Provider)
      .Key("capacity_bytes").Int(m.CapacityBytes)
      .Key("used_bytes").Int(m.UsedBytes)
      .Key("free_bytes").Int(m.FreeBytes);
  // An empty key drops the whole member instead of writing null; the decoder turns the missing
  // member back into empty bytes.
  if (!m.SignPubKey.empty()) w.Key("sign_pub_key").Base64(m.SignPubKey);
  w.EndObject();
  return w.Take();
}

std::string Encode(const ReserveRequest& m) {
  Writer w;
  w.BeginObject().Key("hash").String(m.Hash).Key("bytes").Int(m.Bytes).EndObject();
  return w.Take();
}

std::string Encode(const ReserveResponse& m) {
  Writer w;
  w.BeginObject().Key("ok").Bool(m.OK);
  if (!m.Error.empty()) w.Key("error").String(m.Error);
  // Zero stands for "no expiry given". A refusal such as {false, "capacity exceeded", 0} therefore
  // carries just ok and error.
  if (m.ExpiresAtUnix != 0) w.Key("expires_at_unix").Int(m.ExpiresAtUnix);
  w.EndObject();
  return w.Take();
}

std::string Encode(const StoreRequest& m) {
  // The hash is plain text, so its length is added outside the base64 sum: 3000 data bytes and a
  // 64-character hash give 4000 + 160 + 64 = 4224.
  Writer w(sizeFor(m.Data.size()) + m.Hash.size());
  w.BeginObject().Key("hash").String(m.Hash).Key("data").Base64OrNull(m.Data).EndObject();
  return w.Take();
}

// StoreResponse, DeleteResponse and RootIndexStoreResponse are aliases of this type, so a change
// here alters the answers of three exchanges, and an overload for one of the aliases would be a
// redefinition.
std::string Encode(const OKResponse& m) {
  Writer w;
  w.BeginObject().Key("ok").Bool(m.OK);
  if (!m.Error.empty()) w.Key("error").String(m.Error);
  w.EndObject();
  return w.Take();
}

std::string Encode(const HashRequest& m) {
  Writer w;
  w.BeginObject().Key("hash").String(m.Hash).EndObject();
  return w.Take();
}

std::string Encode(const RetrieveResponse& m) {
  Writer w(sizeFor(m.Data.size()) + m.Error.size());
  w.BeginObject().Key("found").Bool(m.Found);
  // A found block of zero bytes is written as {"found":true} without data, so a reader has to go
  // by found and not by the presence of data.
  if (!m.Data.empty()) w.Key("data").Base64(m.Data);
  if (!m.Error.empty()) w.Key("error").String(m.Error);
  w.EndObject();
  return w.Take();
}

std::string Encode(const RootIndexStoreRequest& m) {
  // Three separately padded strings can need up to 8 characters more than one string of the summed
  // length (1 + 1 + 1 bytes take 12 characters, 3 bytes take 4). The spare 160 absorbs that.
  Writer w(sizeFor(m.PubKey.size() + m.Payload.size() + m.Signature.size()));
  // The sequence goes through Uint because it may use all 64 bits; values above INT64_MAX have no
  // signed form.
  w.BeginObject()
      .Key("pub_key").Base64OrNull(m.PubKey)
      .Key("sequence").Uint(m.Sequence)
      .Key("payload").Base64OrNull(m.Payload)
      .Key("signature").Base64OrNull(m.Signature)
      .EndObject();
  return w.Take();
}

std::string Encode(const RootIndexFetchRequest& m) {
  Writer w;
  w.BeginObject().Key("pub_key").Base64OrNull(m.PubKey).EndObject();
  return w.Take();
}

std::string Encode(const RootIndexFetchResponse& m) {
  Writer w(sizeFor(m.Payload.size() + m.Signature.size()) + m.Error.size());
  // Unlike a retrieve answer, a "not found" here still writes sequence, payload and signature, as
  // 0 and nulls; just error can be left out.
  w.BeginObject()
      .Key("found").Bool(m.Found)
      .Key("sequence").Uint(m.Sequence)
      .Key("payload").Base64OrNull(m.Payload)
      .Key("signature").Base64OrNull(m.Signature);
  if (!m.Error.empty()) w.Key("error").String(m.Error);
  w.EndObject();
  return w.Take();
}

// ---- decoding ----

util::Status Decode(std::string_view text, StatRequest* m) {
  // There is nothing to read, but the text must still parse as an object or null, so malformed
  // input is refused here too.
  return decodeWith(text, m, [](const FastObject&, StatRequest&) { return util::Ok(); });
}

util::Status Decode(std::string_view text, StatResponse* m) {
  return decodeWith(text, m, [](const FastObject& o, StatResponse& r) -> util::Status {
    LS_TRY(r.Provider, o.GetBool("provider"));
    LS_TRY(r.CapacityBytes, o.GetInt("capacity_bytes"));
    LS_TRY(r.UsedBytes, o.GetInt("used_bytes"));
    LS_TRY(r.FreeBytes, o.GetInt("free_bytes"));
    LS_TRY(r.SignPubKey, o.GetBase64("sign_pub_key"));
    return util::Ok();
  });
}

util::Status Decode(std::string_view text, ReserveRequest* m) {
  return decodeWith(text, m, [](const FastObject& o, ReserveRequest& r) -> util::Status {
    LS_TRY(r.Hash, o.GetString("hash"));
    // GetInt checks the type, not the meaning: 1.5 and "1" are errors, while a negative count
    // decodes as it stands. Range checks belong to the caller.
    LS_TRY(r.Bytes, o.GetInt("bytes"));
    return util::Ok();
  });
}

util::Status Decode(std::string_view text, ReserveResponse* m) {
  return decodeWith(text, m, [](const FastObject& o, ReserveResponse& r) -> util::Status {
    LS_TRY(r.OK, o.GetBool("ok"));
    LS_TRY(r.Error, o.GetString("error"));
    LS_TRY(r.ExpiresAtUnix, o.GetInt("expires_at_unix"));
    return util::Ok();
  });
}

util::Status Decode(std::string_view text, StoreRequest* m) {
  return decodeWith(text, m, [](const FastObject& o, StoreRequest& r) -> util::Status {
    LS_TRY(r.Hash, o.GetString("hash"));
    // Null and a missing member both give empty Data, which undoes the null the encoder writes;
    // text that isn't base64 fails the whole message.
    LS_TRY(r.Data, o.GetBase64("data"));
    return util::Ok();
  });
}

util::Status Decode(std::string_view text, OKResponse* m) {
  return decodeWith(text, m, [](const FastObject& o, OKResponse& r) -> util::Status {
    LS_TRY(r.OK, o.GetBool("ok"));
    LS_TRY(r.Error, o.GetString("error"));
    return util::Ok();
  });
}

util::Status Decode(std::string_view text, HashRequest* m) {
  return decodeWith(text, m, [](const FastObject& o, HashRequest& r) -> util::Status {
    LS_TRY(r.Hash, o.GetString("hash"));
    return util::Ok();
  });
}

util::Status Decode(std::string_view text, RetrieveResponse* m) {
  return decodeWith(text, m, [](const FastObject& o, RetrieveResponse& r) -> util::Status {
    LS_TRY(r.Found, o.GetBool("found"));
    LS_TRY(r.Data, o.GetBase64("data"));
    LS_TRY(r.Error, o.GetString("error"));
    return util::Ok();
  });
}

util::Status Decode(std::string_view text, RootIndexStoreRequest* m) {
  return decodeWith(text, m, [](const FastObject& o, RootIndexStoreRequest& r) -> util::Status {
    LS_TRY(r.PubKey, o.GetBase64("pub_key"));
    // GetUint covers the full range the encoder writes and refuses -1 instead of wrapping it to a
    // huge sequence.
    LS_TRY(r.Sequence, o.GetUint("sequence"));
    LS_TRY(r.Payload, o.GetBase64("payload"));
    LS_TRY(r.Signature, o.GetBase64("signature"));
    return util::Ok();
  });
}

util::Status Decode(std::string_view text, RootIndexFetchRequest* m) {
  return decodeWith(text, m, [](const FastObject& o, RootIndexFetchRequest& r) -> util::Status {
    LS_TRY(r.PubKey, o.GetBase64("pub_key"));
    return util::Ok();
  });
}

util::Status Decode(std::string_view text, RootIndexFetchResponse* m) {
  return decodeWith(text, m, [](const FastObject& o, RootIndexFetchResponse& r) -> util::Status {
    LS_TRY(r.Found, o.GetBool("found"));
    LS_TRY(r.Sequence, o.GetUint("sequence"));
    LS_TRY(r.Payload, o.GetBase64("payload"));
    LS_TRY(r.Signature, o.GetBase64("signature"));
    LS_TRY(r.Error, o.GetString("error"));
    return util::Ok();
  });
}

}  // namespace lodestash::protocol
