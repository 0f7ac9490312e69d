// The three refusals of the admission check that runs before an upload.
// Each is a typed error: callers (the web UI maps them to HTTP answers) tell
// them apart by recovering the payload from anywhere in the error chain,
//
//   if (auto* c = err.As<CapacityError>()) ... c->P2PAvailable ...
//
// and the error's text is the one built by the matching Make function.
#pragma once

#include <cstdint>

#include "util/error.h"

namespace lodestash::client {

// Too few providers answered in a tier.
struct CapacityError {
  int64_t OfficialAvailable = 0;
  int64_t OfficialTarget = 0;
  int64_t P2PAvailable = 0;
  int64_t P2PTarget = 0;
};

// The center reported no spendable balance.
struct InsufficientBalanceError {
  int64_t Spendable = 0;
};

// The providers of a tier together have too little free space for the file.
struct AggregateCapacityError {
  int64_t FileSize = 0;
  int64_t OfficialFreeBytes = 0;
  int64_t OfficialNeededBytes = 0;
  int64_t P2PFreeBytes = 0;
  int64_t P2PNeededBytes = 0;
};

// "insufficient network capacity: official %d/%d, p2p %d/%d available"
util::Error MakeCapacityError(const CapacityError& e);
// "insufficient balance: %d spendable"
util::Error MakeInsufficientBalanceError(const InsufficientBalanceError& e);
// "file too large for current aggregate network capacity: official has %d/%d
// bytes needed, p2p has %d/%d bytes needed (file is %d bytes)"
util::Error MakeAggregateCapacityError(const AggregateCapacityError& e);

}  // namespace lodestash::client
