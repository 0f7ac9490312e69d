// ScriptedStream: a ByteStream that replays fixed input and records what is
// written to it, for deterministic tests (and fuzz targets) of code that
// parses a stream: multistream-select, length-prefixed messages.
//
//   ScriptedStream s(input);
//   auto got = Negotiate(ctx, s, matcher);   // reads `input`, then the end
//   EXPECT_EQ(s.writes.size(), 1u);
//
// Header-only, so a fuzz target can use it without linking the testing room.
// Not thread-safe: one thread drives it.
#pragma once

#include <algorithm>
#include <utility>
#include <vector>

#include "p2p/core/byte_stream.h"

namespace lodestash::p2p::testing {

class ScriptedStream final : public ByteStream {
 public:
  // Reads return `input` (at most buf.size() bytes per call, so callers that
  // read a byte at a time see it that way); once it is used up every Read
  // fails with `atEnd`, a clean end of stream unless a test picks an error.
  explicit ScriptedStream(Bytes input, util::Error atEnd = ErrEndOfStream)
      : in_(std::move(input)), atEnd_(std::move(atEnd)) {}

  util::Result<size_t> Read(const util::Context&, std::span<uint8_t> buf) override {
    if (buf.empty()) return size_t{0};
    if (pos_ == in_.size()) return atEnd_;
    size_t n = std::min(buf.size(), in_.size() - pos_);
    std::copy_n(in_.begin() + static_cast<ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }
  // Records `data` as one entry of `writes`; never fails.
  util::Status Write(const util::Context&, ByteView data) override {
    writes.emplace_back(data.begin(), data.end());
    return util::Ok();
  }

  // Adds input after what is there (for readers fed piece by piece).
  void Append(ByteView more) { in_.insert(in_.end(), more.begin(), more.end()); }

  // The input not read yet.
  Bytes Rest() const { return Bytes(in_.begin() + static_cast<ptrdiff_t>(pos_), in_.end()); }

  std::vector<Bytes> writes;  // every Write, in order

 private:
  Bytes in_;
  size_t pos_ = 0;
  util::Error atEnd_;
};

}  // namespace lodestash::p2p::testing
