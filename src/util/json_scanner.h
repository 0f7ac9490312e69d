// Finds where the first JSON value of a growing buffer ends, looking at each
// byte once however the value arrives in pieces. Readers of streams use it to stop
// as soon as one whole value is in.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "util/error.h"

namespace lodestash::util::json {

class ValueScanner {
 public:
  // Continues the scan of `buf` (the same buffer as before, possibly longer)
  // from where the last call stopped. Answers the offset just past the first
  // value once it is complete, nothing while more bytes are needed, or an
  // error when the bytes cannot start a value. A bare number or literal
  // running up to the end of the buffer ends only when `atEof`.
  // Only the structure is checked here; the parser validates the value.
  util::Result<std::optional<size_t>> Scan(std::string_view buf, bool atEof);

  // True once a byte other than white space has been seen.
  bool Started() const { return started_; }

 private:
  size_t pos_ = 0;
  size_t depth_ = 0;
  bool started_ = false;
  bool scalar_ = false;
  bool inString_ = false;
  bool escape_ = false;
};

}  // namespace lodestash::util::json
