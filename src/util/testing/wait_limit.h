// The default upper bound of every wait in the shared test helpers.
#pragma once

#include <chrono>

namespace lodestash::util::testing {

// Long enough that a busy, shared 2-core machine never reaches it while the
// awaited event is merely slow; it only bounds how long a broken test hangs.
// A wait that reaches it is a failure, never a timing measurement.
inline constexpr std::chrono::seconds kWaitLimit{30};

}  // namespace lodestash::util::testing
