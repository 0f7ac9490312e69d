/*
 * Finds the byte limits and request timeout of an exchange by scanning a small constant table for
 * its protocol identifier; an identifier without a row falls through to the MessageLimits
 * defaults.
 */
#include "protocol/limits.h"

#include "protocol/messages.h"

namespace lodestash::protocol {

namespace {

struct Exchange {
  std::string_view id;
  // Rows list request before response. A row that stops after two values keeps the default
  // requestTimeout of 10 seconds.
  MessageLimits limits;
};

// One row per exchange: what the request and what the response may carry.
constexpr Exchange kExchanges[] = {
    {kProtocolStat, {kSmallMessageBytes, kSmallMessageBytes}},
    {kProtocolReserve, {kSmallMessageBytes, kSmallMessageBytes}},
    {kProtocolStore, {kBlockMessageBytes, kSmallMessageBytes, kBlockRequestTimeout}},
    {kProtocolRetrieve, {kSmallMessageBytes, kBlockMessageBytes}},
    {kProtocolDelete, {kSmallMessageBytes, kSmallMessageBytes}},
    {kProtocolRootIndexStore,
     {kRootIndexMessageBytes, kSmallMessageBytes, kRootIndexRequestTimeout}},
    {kProtocolRootIndexFetch, {kSmallMessageBytes, kRootIndexMessageBytes}},
};

}  // namespace

MessageLimits LimitsFor(std::string_view protocolId) {
  for (const auto& e : kExchanges) {
    if (e.id == protocolId) return e.limits;
  }
  return MessageLimits{};
}

}  // namespace lodestash::protocol
