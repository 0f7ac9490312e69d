// The seven stream handlers. Each reads one request (an unreadable one resets
// the stream), answers with exactly one response and closes the stream.
// Every refusal is an answer, never a dropped stream.
#include <chrono>
#include <limits>

#include "crypto/cryptostore.h"
#include "crypto/ed25519.h"
#include "protocol/framing.h"
#include "protocol/limits.h"
#include "provider/provider.h"
#include "util/format.h"
#include "util/hex.h"

namespace lodestash::provider {

namespace proto = protocol;

template <class Req>
bool Provider::readRequest(const util::Context& ctx, p2p::Stream& s, const char* name,
                           const std::string& peer, Req* req) {
  auto st = proto::ReadRequest(ctx, s, req);
  if (st) return true;
  log_("DEBUG provider: {} from {} READ FAILED: {}", name, peer, st.error());
  s.Reset();
  return false;
}

void Provider::handleStat(const util::Context& ctx, p2p::Stream& s) {
  std::string peer = s.RemotePeer().ToString();
  proto::StatRequest req;
  if (!readRequest(ctx, s, "Stat", peer, &req)) return;
  proto::StatResponse resp;
  resp.SignPubKey = signPubKey_;
  if (auto store = store_.load()) {
    auto usage = store->Usage();
    resp.Provider = true;
    resp.CapacityBytes = usage.capacityBytes;
    resp.UsedBytes = usage.used;
    if (usage.capacityBytes < 0) {
      resp.FreeBytes = std::numeric_limits<int64_t>::max();
    } else {
      int64_t reserved = store->Reserved(std::chrono::system_clock::now());
      resp.FreeBytes = std::max<int64_t>(0, usage.capacityBytes - (usage.used + reserved));
    }
  }
  log_("DEBUG provider: Stat from {} -> provider={} free={} used={} cap={}", peer, resp.Provider,
       resp.FreeBytes, resp.UsedBytes, resp.CapacityBytes);
  (void)proto::WriteResponse(ctx, s, resp);
}

void Provider::handleReserve(const util::Context& ctx, p2p::Stream& s) {
  std::string peer = s.RemotePeer().ToString();
  proto::ReserveRequest req;
  if (!readRequest(ctx, s, "Reserve", peer, &req)) return;
  proto::ReserveResponse resp;
  auto store = store_.load();
  if (!store) {
    log_("DEBUG provider: Reserve from {} hash={} REFUSED \u2014 not a provider", peer, req.Hash);
    resp.Error = proto::kErrNotProvider;
  } else if (req.Hash.empty() || req.Bytes <= 0 ||
             req.Bytes > static_cast<int64_t>(proto::kMaxBlockBytes)) {
    // More than one block can carry is never stored, so it holds nothing.
    log_("DEBUG provider: Reserve from {} REFUSED \u2014 invalid request (hash={} bytes={})", peer,
         util::Quote(req.Hash), req.Bytes);
    resp.Error = proto::kErrInvalidReserve;
  } else {
    // Bounded per peer (kReservationLimits): no one holds the table or the
    // room for itself.
    auto expires = store->Reserve(req.Hash, req.Bytes, std::chrono::system_clock::now(), peer);
    if (!expires) {
      log_("DEBUG provider: Reserve from {} hash={} bytes={} REFUSED: {}", peer, req.Hash,
           req.Bytes, expires.error());
      resp.Error = expires.error().Message();
    } else {
      log_("DEBUG provider: Reserve from {} hash={} bytes={} OK expires={}", peer, req.Hash,
           req.Bytes, util::LogStamp(*expires));
      resp.OK = true;
      resp.ExpiresAtUnix =
          std::chrono::floor<std::chrono::seconds>(expires->time_since_epoch()).count();
    }
  }
  (void)proto::WriteResponse(ctx, s, resp);
}

void Provider::handleStore(const util::Context& ctx, p2p::Stream& s) {
  std::string peer = s.RemotePeer().ToString();
  proto::StoreRequest req;
  if (!readRequest(ctx, s, "Store", peer, &req)) return;
  proto::StoreResponse resp;
  auto store = store_.load();
  if (!store) {
    log_("DEBUG provider: Store from {} hash={} REFUSED \u2014 not a provider", peer, req.Hash);
    resp.Error = proto::kErrNotProvider;
    (void)proto::WriteResponse(ctx, s, resp);
    return;
  }
  // No later than the block's file is written: a catch-up pass from this
  // time covers the block should its announcement be dropped.
  auto storedFrom = storage::Clock::now();
  // A block is kept only under its own content hash: data that does not hash
  // to the name would be served later as that block.
  util::Status put = util::Ok();
  auto unleased = unleased_.load();
  if (storage::IsValidBlockName(req.Hash) && crypto::ContentHash(req.Data) != req.Hash) {
    put = util::Error::New(std::string(kErrHashMismatch));
  } else {
    // With a center, a new block must fit the allowance for blocks no lease
    // is known for yet (provider.h).
    auto noted = unleased && !store->Has(req.Hash)
                     ? admitUnleased(ctx, *unleased, *store, req.Hash, peer,
                                     static_cast<int64_t>(req.Data.size()))
                     : util::Result<bool>(false);
    put = noted ? store->Put(req.Hash, req.Data) : util::Status(noted.error());
    if (!put && noted && *noted) unleased->forget(req.Hash);
  }
  if (!put) {
    log_("provider: store {} failed: {}", req.Hash, put.error());
    log_("DEBUG provider: Store from {} hash={} ({} bytes) FAILED: {}", peer, req.Hash,
         req.Data.size(), put.error());
    resp.Error = put.error().Message();
    (void)proto::WriteResponse(ctx, s, resp);
    return;
  }
  // The first peer to store a block is its owner for good: a later store of
  // the same block by anyone else (who need only have read it) changes
  // nothing, or that peer could then delete it.
  auto owners = owners_.load();
  auto recorded = owners ? owners->claim(req.Hash, peer)
                         : util::Result<std::string>(util::Error::New("owner records not loaded"));
  if (!recorded) {
    log_("provider: record owner of {} failed: {}", req.Hash, recorded.error());
  } else if (*recorded != peer) {
    log_("DEBUG provider: Store from {} hash={} — already held, owner stays {}", peer, req.Hash,
         *recorded);
  }
  log_("provider: stored block {} ({} bytes)", req.Hash, req.Data.size());
  log_("DEBUG provider: Store from {} hash={} ({} bytes) OK", peer, req.Hash, req.Data.size());
  resp.OK = true;
  if (announcements_) announcements_->add(req.Hash, storedFrom);
  (void)proto::WriteResponse(ctx, s, resp);
}

util::Result<bool> Provider::admitUnleased(const util::Context& ctx, unleasedBlocks& unleased,
                                           storage::BlockStore& store, const std::string& hash,
                                           const std::string& peer, int64_t bytes) {
  auto arrival = storage::Clock::now();
  int64_t capacity = store.Usage().capacityBytes;
  int64_t totalCap = capacity < 0 ? -1 : capacity / kUnleasedShareOfCapacity;
  auto admitted = unleased.admit(hash, peer, bytes, arrival, totalCap);
  if (admitted || !admitted.error().Is(ErrUnleasedLimit)) return admitted;
  // The requester opened its lease before storing, maybe after the last
  // listing: a listing begun now shows it, and frees the peer's earlier
  // blocks that are leased by now.
  if (listedSince(ctx, arrival)) admitted = unleased.admit(hash, peer, bytes, arrival, totalCap);
  return admitted;
}

void Provider::handleRetrieve(const util::Context& ctx, p2p::Stream& s) {
  std::string peer = s.RemotePeer().ToString();
  proto::RetrieveRequest req;
  if (!readRequest(ctx, s, "Retrieve", peer, &req)) return;
  proto::RetrieveResponse resp;
  auto store = store_.load();
  if (!store) {
    log_("DEBUG provider: Retrieve from {} hash={} REFUSED \u2014 not a provider", peer, req.Hash);
    resp.Error = proto::kErrNotProvider;
  } else if (auto data = store->Get(req.Hash); !data) {
    log_("DEBUG provider: Retrieve from {} hash={} NOT FOUND: {}", peer, req.Hash, data.error());
    resp.Error = data.error().Message();
  } else {
    log_("DEBUG provider: Retrieve from {} hash={} OK ({} bytes)", peer, req.Hash, data->size());
    resp.Found = true;
    resp.Data = std::move(*data);
  }
  (void)proto::WriteResponse(ctx, s, resp);
}

void Provider::handleDelete(const util::Context& ctx, p2p::Stream& s) {
  std::string peer = s.RemotePeer().ToString();
  proto::DeleteRequest req;
  if (!readRequest(ctx, s, "Delete", peer, &req)) return;
  log_("DEBUG provider: Delete from {} hash={} requested", peer, req.Hash);
  proto::DeleteResponse resp;
  auto store = store_.load();
  if (!store) {
    resp.Error = proto::kErrNotProvider;
  } else if (!store->Has(req.Hash)) {
    log_("DEBUG provider: Delete from {} hash={} \u2014 don't have it, reporting OK", peer,
         req.Hash);
    resp.OK = true;
  } else {
    // The requester is known only by the peer ID the host authenticated for
    // this stream; a block without an owner record cannot be deleted remotely.
    auto owners = owners_.load();
    auto owner = owners ? owners->get(req.Hash) : std::nullopt;
    if (!owner || *owner != peer) {
      log_("provider: refused delete of {} from {} (not the recorded owner)", req.Hash, peer);
      resp.Error = proto::kErrNotAuthorizedDelete;
    } else if (auto st = store->Delete(req.Hash); !st) {
      resp.Error = st.error().Message();
    } else {
      (void)owners->del(req.Hash);
      if (auto unleased = unleased_.load()) unleased->forget(req.Hash);
      log_("provider: deleted block {} (requested by owner {})", req.Hash, peer);
      resp.OK = true;
    }
  }
  (void)proto::WriteResponse(ctx, s, resp);
}

void Provider::handleRootIndexStore(const util::Context& ctx, p2p::Stream& s) {
  // Root index messages can be hundreds of MiB: only a few are held at once.
  util::SemaphoreSlot slot(rootIndexGate_, ctx);
  if (!slot.Held()) return s.Reset();
  std::string peer = s.RemotePeer().ToString();
  proto::RootIndexStoreRequest req;
  if (!readRequest(ctx, s, "RootIndexStore", peer, &req)) return;
  proto::RootIndexStoreResponse resp;
  if (req.PubKey.size() != crypto::kEd25519PublicKeySize) {
    log_("DEBUG provider: RootIndexStore from {} REFUSED \u2014 invalid pubkey length {}", peer,
         req.PubKey.size());
    resp.Error = proto::kErrInvalidPubkey;
    (void)proto::WriteResponse(ctx, s, resp);
    return;
  }
  std::string keyHex = util::HexEncode(req.PubKey);
  if (!crypto::Verify(req.PubKey, proto::RootIndexSignedMessage(req.Sequence, req.Payload),
                      req.Signature)) {
    log_(
        "DEBUG provider: RootIndexStore from {} pubkey={} REFUSED \u2014 signature does not verify",
        peer, keyHex);
    resp.Error = proto::kErrBadSignature;
    (void)proto::WriteResponse(ctx, s, resp);
    return;
  }
  if (!rootIndex_) {
    resp.Error = "root index store unavailable";
    (void)proto::WriteResponse(ctx, s, resp);
    return;
  }
  // With a center, only keys that have an account there: anyone can make
  // fresh keys, and each record would cost this box memory and disk.
  if (accounts_) {
    auto [actx, cancel] = util::WithTimeout(ctx, kAccountCheckTimeout);
    auto known = accounts_->Known(actx, keyHex);
    cancel();
    if (!known || !*known) {
      if (!known) {
        resp.Error = std::string(kErrAccountCheck) + ": " + known.error().Message();
      } else {
        resp.Error = kErrUnknownAccount;
      }
      log_("DEBUG provider: RootIndexStore from {} pubkey={} REFUSED \u2014 {}", peer, keyHex,
           resp.Error);
      (void)proto::WriteResponse(ctx, s, resp);
      return;
    }
  }
  size_t payloadLen = req.Payload.size();
  auto st = rootIndex_->put(keyHex,
                            {req.Sequence, std::move(req.Payload), std::move(req.Signature)}, peer);
  if (!st && st.error().Is(ErrSequenceNotNewer)) {
    log_(
        "DEBUG provider: RootIndexStore from {} pubkey={} REFUSED \u2014 sequence {} not newer "
        "than "
        "what's already held",
        peer, keyHex, req.Sequence);
    resp.Error = proto::kErrSequenceNotNewer;
  } else if (!st && st.error().Is(ErrRootIndexLimit)) {
    log_("DEBUG provider: RootIndexStore from {} pubkey={} ({} bytes) REFUSED \u2014 {}", peer,
         keyHex, payloadLen, st.error());
    resp.Error = st.error().Message();
  } else if (!st) {
    log_("provider: persist root index for {} failed: {}", keyHex, st.error());
    resp.Error = st.error().Message();
  } else {
    log_("DEBUG provider: RootIndexStore from {} pubkey={} seq={} OK ({} bytes)", peer, keyHex,
         req.Sequence, payloadLen);
    resp.OK = true;
  }
  (void)proto::WriteResponse(ctx, s, resp);
}

void Provider::handleRootIndexFetch(const util::Context& ctx, p2p::Stream& s) {
  util::SemaphoreSlot slot(rootIndexGate_, ctx);
  if (!slot.Held()) return s.Reset();
  std::string peer = s.RemotePeer().ToString();
  proto::RootIndexFetchRequest req;
  if (!readRequest(ctx, s, "RootIndexFetch", peer, &req)) return;
  std::string keyHex = util::HexEncode(req.PubKey);
  proto::RootIndexFetchResponse resp;
  if (auto rec = rootIndex_ ? rootIndex_->get(keyHex) : nullptr) {
    log_("DEBUG provider: RootIndexFetch from {} pubkey={} -> seq={} ({} bytes)", peer, keyHex,
         rec->Sequence, rec->Payload.size());
    resp.Found = true;
    resp.Sequence = rec->Sequence;
    resp.Payload = rec->Payload;
    resp.Signature = rec->Signature;
  } else {
    log_("DEBUG provider: RootIndexFetch from {} pubkey={} \u2014 no record held", peer, keyHex);
  }
  (void)proto::WriteResponse(ctx, s, resp);
}

}  // namespace lodestash::provider
