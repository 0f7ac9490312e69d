#include "protocol/framing.h"

#include <algorithm>
#include <cstring>

#include "protocol/value_scanner.h"

namespace lodestash::protocol {

namespace {

// First buffer size; small messages fit in one read, block messages grow the
// buffer by doubling up to the limit.
constexpr size_t kInitialBuffer = 16 << 10;

}  // namespace

util::Result<RawMessage> ReadMessage(const util::Context& ctx, p2p::Stream& s, size_t maxBytes) {
  size_t cap = std::min(kInitialBuffer, maxBytes);
  auto buf = std::make_unique_for_overwrite<char[]>(cap);
  size_t len = 0;
  ValueScanner scanner;
  for (;;) {
    if (len == cap) {
      if (cap >= maxBytes) return ErrMessageTooLarge;
      size_t next = std::min(cap * 2, maxBytes);
      auto grown = std::make_unique_for_overwrite<char[]>(next);
      std::memcpy(grown.get(), buf.get(), len);
      buf = std::move(grown);
      cap = next;
    }
    auto n = s.Read(ctx, std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.get()) + len, cap - len));
    if (!n) return n.error();
    bool eof = *n == 0;
    len += *n;
    LS_TRY(std::optional<size_t> end, scanner.Scan(std::string_view(buf.get(), len), eof));
    if (end) return RawMessage(std::move(buf), *end);
    if (eof) return util::Error::New(scanner.Started() ? "unexpected EOF" : "EOF");
  }
}

util::Status WriteRequestText(const util::Context& ctx, p2p::Stream& s, std::string text) {
  text.push_back('\n');
  auto st = s.Write(ctx, AsBytes(text));
  if (!st) {
    s.Reset();
    return util::Error::Wrap(st.error(), "encode request");
  }
  auto closed = s.CloseWrite();
  if (!closed) {
    s.Reset();
    return closed.error();
  }
  return util::Ok();
}

util::Status WriteResponseText(const util::Context& ctx, p2p::Stream& s, std::string text) {
  text.push_back('\n');
  auto st = s.Write(ctx, AsBytes(text));
  if (!st) {
    s.Reset();
    return util::Error::Wrap(st.error(), "encode response");
  }
  s.Close();
  return util::Ok();
}

}  // namespace lodestash::protocol
