// The asking side of the four block exchanges (peer_exchanges.h).
#include "client/peer_exchanges.h"
#include "client/scoped_timeout.h"
#include "crypto/cryptostore.h"
#include "protocol/framing.h"

namespace lodestash::client {

namespace proto = protocol;

namespace {

// One request and its response on a new stream. A failed write has already
// reset the stream (WriteRequest does); the response read closes it.
template <class Resp, class Req>
util::Result<Resp> exchange(p2p::Host& h, const util::Context& ctx, const p2p::PeerId& pid,
                            const char* protocolId, const Req& req) {
  // Callers name only Resp, and Req is deduced from the argument. Each step returns its error at
  // once, so a response comes back only if it was read in full.
  LS_TRY(p2p::StreamPtr s, h.NewStream(ctx, pid, protocolId));
  LS_TRY_STATUS(proto::WriteRequest(ctx, *s, req));
  Resp resp;
  LS_TRY_STATUS(proto::ReadResponse(ctx, *s, &resp));
  return resp;
}

}  // namespace

util::Result<proto::StatResponse> peerExchanges::stat(const util::Context& ctx,
                                                      const p2p::PeerId& pid) {
  scopedTimeout t(ctx, core_.tuning.statTimeout);
  return exchange<proto::StatResponse>(core_.host, t.ctx(), pid, proto::kProtocolStat,
                                       proto::StatRequest{});
}

// Has three outcomes: true means the space is reserved, false means the exchange itself failed or
// timed out, and an error means the provider answered and refused. Callers must keep the last two
// apart, as only the refusal rules the provider out.
util::Result<bool> peerExchanges::reserveOn(const util::Context& ctx, const p2p::PeerId& pid,
                                            const std::string& hash, int64_t bytes) {
  scopedTimeout t(ctx, core_.tuning.reserveTimeout);
  auto resp = exchange<proto::ReserveResponse>(core_.host, t.ctx(), pid, proto::kProtocolReserve,
                                               proto::ReserveRequest{hash, bytes});
  // A provider that cannot hold the exchange is still used, unreserved.
  if (!resp) return false;
  if (resp->OK) return true;
  return util::Errorf("reserve refused: {}", resp->Error);
}

util::Status peerExchanges::storeOn(const util::Context& ctx, const p2p::PeerId& pid,
                                    const std::string& hash, ByteView blob) {
  scopedTimeout t(ctx, core_.tuning.storeTimeout);
  proto::StoreRequest req;
  req.Hash = hash;
  // The request holds its own copy of the blob, so each store in progress needs that much extra
  // memory.
  req.Data.assign(blob.begin(), blob.end());
  LS_TRY(auto resp,
         exchange<proto::StoreResponse>(core_.host, t.ctx(), pid, proto::kProtocolStore, req));
  // An exchange that went through can still carry a refusal, so success needs both.
  if (!resp.OK) return util::Errorf("peer rejected store: {}", resp.Error);
  core_.log("client: stored chunk {} on {}", hash, pid.ToString());
  return util::Ok();
}

// An unreachable peer, a chunk it does not have and data with the wrong hash all give nullopt;
// only the last is logged here.
std::optional<Bytes> peerExchanges::retrieveFrom(const util::Context& ctx, const p2p::PeerId& pid,
                                                 const std::string& hash) {
  scopedTimeout t(ctx, core_.tuning.retrieveTimeout);
  auto resp = exchange<proto::RetrieveResponse>(core_.host, t.ctx(), pid, proto::kProtocolRetrieve,
                                                proto::RetrieveRequest{hash});
  if (!resp || !resp->Found) return std::nullopt;
  // The hash is taken over the bytes as they arrive, so a peer's answer is checked without any
  // key.
  if (crypto::ContentHash(resp->Data) != hash) {
    core_.log("client: peer {} returned data that fails hash-verify for {}", pid.ToString(), hash);
    return std::nullopt;
  }
  // The move hands the chunk's bytes over without copying them.
  return std::move(resp->Data);
}

}  // namespace lodestash::client
