// The messages boxes exchange over the peer streams: one JSON request and one
// JSON response per stream, the stream's protocol identifier saying which.
//
// Members are written in the order declared here, byte strings as standard
// base64 (null when absent, or left out where a member is "omitted when
// empty"), so the bytes on the wire match what every other peer writes.
// Readers ignore unknown members and give missing ones their zero value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/bytes.h"
#include "util/error.h"

namespace lodestash::protocol {

inline constexpr const char* kProtocolStat = "/lodestash/1.0.0/stat";
inline constexpr const char* kProtocolReserve = "/lodestash/1.0.0/reserve";
inline constexpr const char* kProtocolStore = "/lodestash/1.0.0/store";
inline constexpr const char* kProtocolRetrieve = "/lodestash/1.0.0/retrieve";
inline constexpr const char* kProtocolDelete = "/lodestash/1.0.0/delete";
inline constexpr const char* kProtocolRootIndexStore = "/lodestash/1.0.0/rootindex-store";
inline constexpr const char* kProtocolRootIndexFetch = "/lodestash/1.0.0/rootindex-fetch";

// Refusal texts carried in `error` members.
inline constexpr std::string_view kErrNotProvider = "not a provider";
inline constexpr std::string_view kErrInvalidReserve = "invalid reserve request";
inline constexpr std::string_view kErrNotAuthorizedDelete = "not authorized to delete this block";
inline constexpr std::string_view kErrInvalidPubkey = "invalid pubkey";
inline constexpr std::string_view kErrBadSignature = "signature does not verify";
inline constexpr std::string_view kErrSequenceNotNewer = "sequence not newer than existing record";

// {}
struct StatRequest {};

// {"provider","capacity_bytes","used_bytes","free_bytes","sign_pub_key"?}
struct StatResponse {
  bool Provider = false;
  int64_t CapacityBytes = 0;
  int64_t UsedBytes = 0;
  int64_t FreeBytes = 0;
  lodestash::Bytes SignPubKey;  // omitted when empty
};

// {"hash","bytes"}
struct ReserveRequest {
  std::string Hash;
  int64_t Bytes = 0;
};

// {"ok","error"?,"expires_at_unix"?}
struct ReserveResponse {
  bool OK = false;
  std::string Error;          // omitted when empty
  int64_t ExpiresAtUnix = 0;  // omitted when 0
};

// {"hash","data"}
struct StoreRequest {
  std::string Hash;
  lodestash::Bytes Data;  // null when empty
};

// {"ok","error"?}: the answer to store, delete and root index store.
struct OKResponse {
  bool OK = false;
  std::string Error;  // omitted when empty
};
using StoreResponse = OKResponse;
using DeleteResponse = OKResponse;
using RootIndexStoreResponse = OKResponse;

// {"hash"}
struct HashRequest {
  std::string Hash;
};
using RetrieveRequest = HashRequest;
using DeleteRequest = HashRequest;

// {"found","data"?,"error"?}
struct RetrieveResponse {
  bool Found = false;
  lodestash::Bytes Data;  // omitted when empty
  std::string Error;      // omitted when empty
};

// {"pub_key","sequence","payload","signature"}
struct RootIndexStoreRequest {
  lodestash::Bytes PubKey;
  uint64_t Sequence = 0;
  lodestash::Bytes Payload;
  lodestash::Bytes Signature;
};

// {"pub_key"}
struct RootIndexFetchRequest {
  lodestash::Bytes PubKey;
};

// {"found","sequence","payload","signature","error"?}
struct RootIndexFetchResponse {
  bool Found = false;
  uint64_t Sequence = 0;
  lodestash::Bytes Payload;    // null when empty
  lodestash::Bytes Signature;  // null when empty
  std::string Error;           // omitted when empty
};

// The message signed by a root index's owner: the 8-byte big-endian
// sequence followed by the payload.
lodestash::Bytes RootIndexSignedMessage(uint64_t sequence, ByteView payload);

// One JSON text per message, without the trailing line feed.
std::string Encode(const StatRequest& m);
std::string Encode(const StatResponse& m);
std::string Encode(const ReserveRequest& m);
std::string Encode(const ReserveResponse& m);
std::string Encode(const StoreRequest& m);
std::string Encode(const OKResponse& m);
std::string Encode(const HashRequest& m);
std::string Encode(const RetrieveResponse& m);
std::string Encode(const RootIndexStoreRequest& m);
std::string Encode(const RootIndexFetchRequest& m);
std::string Encode(const RootIndexFetchResponse& m);

// Decodes one complete JSON value into the message. An object (or null) is
// accepted; members of the wrong type and any other value are errors.
util::Status Decode(std::string_view text, StatRequest* m);
util::Status Decode(std::string_view text, StatResponse* m);
util::Status Decode(std::string_view text, ReserveRequest* m);
util::Status Decode(std::string_view text, ReserveResponse* m);
util::Status Decode(std::string_view text, StoreRequest* m);
util::Status Decode(std::string_view text, OKResponse* m);
util::Status Decode(std::string_view text, HashRequest* m);
util::Status Decode(std::string_view text, RetrieveResponse* m);
util::Status Decode(std::string_view text, RootIndexStoreRequest* m);
util::Status Decode(std::string_view text, RootIndexFetchRequest* m);
util::Status Decode(std::string_view text, RootIndexFetchResponse* m);

}  // namespace lodestash::protocol
