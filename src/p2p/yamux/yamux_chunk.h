// YamuxChunk: a buffer of fixed capacity holding one run of valid bytes,
// [begin, end). The session reads the connection into one and, when a chunk
// holds exactly one frame's payload, hands the chunk itself to the stream, so
// bulk data is never copied between the connection and the application's
// Read. Memory is not zero-filled: pages are only touched as data arrives.
// Not thread-safe; owned by one holder at a time.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "util/bytes.h"

namespace lodestash::p2p {

class YamuxChunk {
 public:
  YamuxChunk() = default;
  explicit YamuxChunk(size_t capacity)
      : mem_(std::make_unique_for_overwrite<uint8_t[]>(capacity)), cap_(capacity) {}
  YamuxChunk(YamuxChunk&& o) noexcept { *this = std::move(o); }
  YamuxChunk& operator=(YamuxChunk&& o) noexcept {
    mem_ = std::move(o.mem_);
    cap_ = std::exchange(o.cap_, 0);
    begin_ = std::exchange(o.begin_, 0);
    end_ = std::exchange(o.end_, 0);
    return *this;
  }

  // False for a moved-from or default chunk, which has no memory.
  explicit operator bool() const { return mem_ != nullptr; }
  size_t size() const { return end_ - begin_; }
  size_t capacity() const { return cap_; }
  // Free space from the first valid byte to the end of the memory.
  size_t spanFromBegin() const { return cap_ - begin_; }
  uint8_t* data() { return mem_.get() + begin_; }
  const uint8_t* data() const { return mem_.get() + begin_; }
  ByteView view() const { return ByteView(data(), size()); }
  // Free space after the valid bytes; Grow(n) adds n bytes written there.
  std::span<uint8_t> room() { return {mem_.get() + end_, cap_ - end_}; }
  void Grow(size_t n) { end_ += n; }
  void Append(ByteView b) {
    std::memcpy(mem_.get() + end_, b.data(), b.size());
    end_ += b.size();
  }
  // Drops n bytes from the front / keeps only the first n bytes.
  void Consume(size_t n) { begin_ += n; }
  void Truncate(size_t n) { end_ = begin_ + n; }
  void Clear() { begin_ = end_ = 0; }
  // Moves the valid bytes to the start of the memory.
  void Compact() {
    if (begin_ == 0) return;
    std::memmove(mem_.get(), mem_.get() + begin_, size());
    end_ -= begin_;
    begin_ = 0;
  }

 private:
  std::unique_ptr<uint8_t[]> mem_;
  size_t cap_ = 0, begin_ = 0, end_ = 0;
};

}  // namespace lodestash::p2p
