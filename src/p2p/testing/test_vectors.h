// Loads "name value" known-answer files from testdata/p2p for the tests.
#pragma once

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "util/bytes.h"
#include "util/hex.h"

namespace lodestash::p2p::testing {

class Vectors {
 public:
  explicit Vectors(const std::string& file) {
    std::ifstream in(std::string(LODESTASH_TESTDATA) + "/p2p/" + file);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream ls(line);
      std::string k, v;
      // Extraction splits on whitespace: a value ends at its first space, a name alone gets an
      // empty value, and a repeated name keeps the last one.
      ls >> k >> v;
      values_[k] = v;
    }
  }
  // A file that cannot be opened raises no error and just leaves the map empty.
  bool Loaded() const { return !values_.empty(); }
  // Throws std::out_of_range for an absent name.
  const std::string& Text(const std::string& k) const { return values_.at(k); }
  Bytes Hex(const std::string& k) const { return *util::HexDecode(values_.at(k)); }

 private:
  std::map<std::string, std::string> values_;
};

}  // namespace lodestash::p2p::testing
