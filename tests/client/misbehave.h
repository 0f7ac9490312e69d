// Misbehaving answers for the client's tests: replaces the handler of one
// exchange on a provider's host with one that reads the request and then
// answers badly (or not at all), so the asking side's handling of hostile or
// broken providers is tested against a real host and real streams.
//
//   Misbehave(*net->peers[0].host, protocol::kProtocolRetrieve, Bad::kWrongBytes);
//
// A provider built afterwards on the same host would register its own
// handlers again; call this after the provider exists.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

#include "p2p/host/host.h"
#include "protocol/framing.h"
#include "protocol/messages.h"

namespace lodestash::client::testing {

enum class Bad {
  kReset,       // resets the stream before answering (no exchange takes place)
  kStall,       // reads the request and never answers, until the host closes
  kGarbage,     // answers bytes that are not JSON
  kOversized,   // answers a JSON string longer than any answer of the exchange
  kRefuse,      // answers {"ok":false,"error":"refused by test"} (or found:false)
  kWrongBytes,  // retrieve: answers found with bytes of another hash
};

inline const char* BadName(Bad b) {
  switch (b) {
    case Bad::kReset:
      return "reset";
    case Bad::kStall:
      return "stall";
    case Bad::kGarbage:
      return "garbage";
    case Bad::kOversized:
      return "oversized";
    case Bad::kRefuse:
      return "refuse";
    case Bad::kWrongBytes:
      return "wrong bytes";
  }
  return "?";
}

inline void Misbehave(p2p::Host& h, const std::string& protocolId, Bad how) {
  h.SetStreamHandler(protocolId, [protocolId, how](const util::Context& ctx, p2p::StreamPtr s) {
    auto req = protocol::ReadMessage(ctx, *s, protocol::LimitsFor(protocolId).request);
    if (!req) return s->Reset();
    switch (how) {
      case Bad::kReset:
        return s->Reset();
      case Bad::kStall: {
        // Holds the stream until the host closes (the asker times out first).
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        ctx.Wait(cv, lock, [] { return false; });
        return s->Reset();
      }
      case Bad::kGarbage:
        (void)protocol::WriteResponseText(ctx, *s, "}{ not json");
        return;
      case Bad::kOversized: {
        std::string big = "{\"ok\":true,\"found\":true,\"error\":\"";
        big.append(protocol::kBlockMessageBytes + 1024, 'a');
        big += "\"}";
        (void)protocol::WriteResponseText(ctx, *s, std::move(big));
        return;
      }
      case Bad::kRefuse:
        (void)protocol::WriteResponseText(
            ctx, *s, "{\"ok\":false,\"found\":false,\"error\":\"refused by test\"}");
        return;
      case Bad::kWrongBytes: {
        protocol::RetrieveResponse resp;
        resp.Found = true;
        resp.Data = Bytes(1000, 0x5a);
        (void)protocol::WriteResponse(ctx, *s, resp);
        return;
      }
    }
  });
}

}  // namespace lodestash::client::testing
