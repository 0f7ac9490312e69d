#include "http/body.h"

#include <algorithm>
#include <cstring>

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
  constexpr size_t kStep = 64u << 10;
  for (;;) {
    size_t room = std::min(kStep, maxBytes - std::min(maxBytes, out.size()) + 1);
    size_t at = out.size();
    out.resize(at + room);
    auto n = body.Read(ctx, std::span(reinterpret_cast<uint8_t*>(out.data()) + at, room));
    if (!n) {
      out.resize(at);
      if (util::Is(n.error(), ErrEndOfBody)) return out;
      return n.error();
    }
    out.resize(at + *n);
    if (out.size() > maxBytes) return ErrBodyTooLarge;
  }
}

}  // namespace lodestash::http
