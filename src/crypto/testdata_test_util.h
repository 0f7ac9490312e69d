// Loading of the known-answer files under testdata/crypto for the tests.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "util/hex.h"

namespace lodestash::crypto::testing {

// The checks are EXPECT, not ASSERT, because gtest's ASSERT macros need a function returning void.
// Parsing without exceptions gives a discarded value on bad JSON.
inline nlohmann::json LoadVectors(const std::string& name) {
  std::ifstream in(std::string(LODESTASH_TESTDATA) + "/crypto/" + name);
  EXPECT_TRUE(in.good()) << "missing test data " << name;
  nlohmann::json doc = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  EXPECT_FALSE(doc.is_discarded()) << "bad JSON in " << name;
  EXPECT_FALSE(doc["vectors"].empty()) << name;
  return doc["vectors"];
}

// Bad hex records a failure and yields empty bytes, so the test carries on.
inline Bytes Hex(const nlohmann::json& v) {
  auto b = util::HexDecode(v.get<std::string>());
  EXPECT_TRUE(b.has_value()) << v;
  return b.value_or(Bytes{});
}

}  // namespace lodestash::crypto::testing
