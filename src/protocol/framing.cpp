#include "protocol/framing.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "util/json_scanner.h"

namespace lodestash::protocol {

namespace {

// First buffer size; small messages fit in one read, block messages double
// the buffer up to the limit.
constexpr size_t kInitialBuffer = 64 << 10;
// The largest buffer kept for the next message: room for one block message,
// not for the rare larger ones.
constexpr size_t kKeepBufferMax = kBlockMessageBytes;
// How many buffers the process keeps between messages, whatever the number
// of threads reading: memory for a message is given back after it, except
// for these few.
constexpr size_t kKeptBuffers = 4;

std::mutex keptMu;
std::vector<ReadBuffer> kept;  // guarded by keptMu

ReadBuffer takeBuffer(size_t maxBytes) {
  {
    std::lock_guard lock(keptMu);
    // The largest that fits the limit: a block reader gets a block's room.
    auto best = kept.end();
    for (auto it = kept.begin(); it != kept.end(); ++it) {
      if (it->cap <= maxBytes && (best == kept.end() || it->cap > best->cap)) best = it;
    }
    if (best != kept.end()) {
      ReadBuffer b = std::move(*best);
      kept.erase(best);
      return b;
    }
  }
  size_t cap = std::min(kInitialBuffer, maxBytes);
  return ReadBuffer{std::make_unique_for_overwrite<char[]>(cap), cap};
}

}  // namespace

RawMessage::~RawMessage() {
  if (!buf_.data || buf_.cap > kKeepBufferMax) return;
  std::lock_guard lock(keptMu);
  if (kept.size() < kKeptBuffers) kept.push_back(std::move(buf_));
}

util::Result<RawMessage> ReadMessage(const util::Context& ctx, p2p::Stream& s, size_t maxBytes) {
  ReadBuffer buf = takeBuffer(maxBytes);
  size_t len = 0;
  util::json::ValueScanner scanner;
  for (;;) {
    if (len == buf.cap) {
      if (buf.cap >= maxBytes) return ErrMessageTooLarge;
      size_t next = std::min(buf.cap * 2, maxBytes);
      auto grown = std::make_unique_for_overwrite<char[]>(next);
      std::memcpy(grown.get(), buf.data.get(), len);
      buf = ReadBuffer{std::move(grown), next};
    }
    auto n = s.Read(
        ctx, std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data.get()) + len, buf.cap - len));
    if (!n && !util::Is(n.error(), p2p::ErrEndOfStream)) return n.error();
    bool eof = !n;
    if (n) len += *n;
    LS_TRY(std::optional<size_t> end, scanner.Scan(std::string_view(buf.data.get(), len), eof));
    if (end) return RawMessage(std::move(buf), *end);
    if (eof) {
      if (!scanner.Started()) return p2p::ErrEndOfStream;
      return util::Error::WithCause("unexpected EOF", p2p::ErrUnexpectedEof);
    }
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
