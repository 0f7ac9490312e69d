// Helpers shared by the center's abuse tests: one long-lived context for
// calls that must not end on their own, and fresh signing keys.
#pragma once

#include <gtest/gtest.h>

#include <chrono>

#include "crypto/ed25519.h"
#include "util/bytes.h"
#include "util/context.h"

namespace lodestash::center::testing {

// A context that ends after ten minutes, far past any test's own deadline.
inline util::Context waitCtx() {
  static auto c = util::WithTimeout(util::Context::Background(), std::chrono::minutes(10));
  return c.first;
}

// A new Ed25519 signing key (empty, with a test failure, if none can be made).
inline Bytes newKey() {
  auto k = crypto::NewSigningKey();
  EXPECT_TRUE(k.ok());
  return k.ok() ? *k : Bytes{};
}

}  // namespace lodestash::center::testing
