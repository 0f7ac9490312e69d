#include "http/body.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace lodestash::http {

util::Result<size_t> StringBodyReader::Read(const util::Context& ctx, std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  if (auto err = ctx.Err()) return *err;
  if (data_.empty()) return ErrEndOfBody;
  size_t n = std::min(buf.size(), data_.size());
  std::memcpy(buf.data(), data_.data(), n);
  data_.remove_prefix(n);
  return n;
}

util::Result<std::string> ReadAll(const util::Context& ctx, BodyReader& body, size_t maxBytes) {
  std::string out;
  // Grows as data arrives (never from a size the sender claims), reading in
  // steps so that at most maxBytes + 1 bytes are ever taken.
  const size_t limit = maxBytes < SIZE_MAX ? maxBytes + 1 : maxBytes;
  std::vector<uint8_t> step(std::min<size_t>(64u << 10, limit));
  for (;;) {
    size_t room = std::min(step.size(), limit - out.size());
    auto n = body.Read(ctx, std::span(step.data(), room));
    if (!n) {
      if (util::Is(n.error(), ErrEndOfBody)) return out;
      return n.error();
    }
    out.append(reinterpret_cast<const char*>(step.data()), *n);
    if (out.size() > maxBytes) return ErrBodyTooLarge;
  }
}

}  // namespace lodestash::http
