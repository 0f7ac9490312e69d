// Body readers for tests of code that consumes a BodyReader: one that hands
// out its bytes in pieces of chosen or random sizes (how data arrives from a
// socket), and one that fails after some bytes.
//
//   SplitBodyReader body(doc, SplitBodyReader::Random(seed, 1, 100));
//   MultipartReader mr(body, "b");
//
// Header-only, for tests. Not thread-safe.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "http/body.h"

namespace lodestash::http::testing {

class SplitBodyReader final : public BodyReader {
 public:
  // Gives the size of the next piece (at least 1).
  using Sizer = std::function<size_t()>;
  static Sizer Fixed(size_t n) {
    return [n] { return n; };
  }
  static Sizer Random(uint32_t seed, size_t min, size_t max) {
    auto rng = std::make_shared<std::mt19937>(seed);
    return [rng, min, max] { return std::uniform_int_distribution<size_t>(min, max)(*rng); };
  }

  SplitBodyReader(std::string data, Sizer sizer)
      : data_(std::move(data)), sizer_(std::move(sizer)) {}

  util::Result<size_t> Read(const util::Context& ctx, std::span<uint8_t> buf) override {
    if (buf.empty()) return size_t{0};
    if (auto err = ctx.Err()) return *err;
    if (at_ == data_.size()) return ErrEndOfBody;
    size_t n = std::min({buf.size(), std::max<size_t>(1, sizer_()), data_.size() - at_});
    std::memcpy(buf.data(), data_.data() + at_, n);
    at_ += n;
    return n;
  }
  // How many bytes were handed out so far.
  size_t Consumed() const { return at_; }

 private:
  std::string data_;
  Sizer sizer_;
  size_t at_ = 0;
};

}  // namespace lodestash::http::testing
