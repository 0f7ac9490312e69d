/*
 * Builds the three admission refusals, each pairing a typed payload with a message formatted from
 * the same fields. Code up the call chain can therefore recover the numbers with As instead of
 * parsing the text, and the two agree because both come from e.
 */
#include "client/admission_errors.h"

#include <fmt/format.h>

namespace lodestash::client {

util::Error MakeCapacityError(const CapacityError& e) {
  return util::Error::Typed(
      e, fmt::format("insufficient network capacity: official {}/{}, p2p {}/{} available",
                     e.OfficialAvailable, e.OfficialTarget, e.P2PAvailable, e.P2PTarget));
}

util::Error MakeInsufficientBalanceError(const InsufficientBalanceError& e) {
  return util::Error::Typed(e, fmt::format("insufficient balance: {} spendable", e.Spendable));
}

util::Error MakeAggregateCapacityError(const AggregateCapacityError& e) {
  return util::Error::Typed(
      e, fmt::format("file too large for current aggregate network capacity: official has {}/{} "
                     "bytes needed, p2p has {}/{} bytes needed (file is {} bytes)",
                     e.OfficialFreeBytes, e.OfficialNeededBytes, e.P2PFreeBytes, e.P2PNeededBytes,
                     e.FileSize));
}

}  // namespace lodestash::client
