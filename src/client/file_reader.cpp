/*
 * Presents a chunked file as a seekable stream of plain bytes. Seek only moves the position; Read
 * maps it to a chunk, takes that chunk from the prefetcher unless it is the current one, and
 * copies from it. A read stops at the chunk's end, so callers loop until ErrEOF. Position and
 * current chunk change without a lock, so calls must not overlap.
 */
#include "client/file_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "client/reader.h"

namespace lodestash::client {

FileReader::FileReader(Reader& r, const util::Context& ctx, FileManifest man)
    : r_(r), ctx_(ctx), man_(std::move(man)) {
  // Reads the hashes from man_, as man has been moved from.
  chunks_ = std::make_unique<chunkPrefetcher>(r_, ctx_, man_.ChunkHashes, r_.readAhead());
}

FileReader::~FileReader() = default;

util::Result<int64_t> FileReader::Seek(int64_t offset, int whence) {
  int64_t base = 0;
  switch (whence) {
    case 0:
      base = 0;
      break;
    case 1:
      base = pos_;
      break;
    case 2:
      base = man_.Size;
      break;
    default:
      return util::Errorf("invalid whence {}", whence);
  }
  int64_t next = 0;
  if (__builtin_add_overflow(base, offset, &next)) {
    if (offset < 0) return util::Error::New("negative seek position");
    // A position past the end is allowed; the next Read answers ErrEOF.
    next = std::numeric_limits<int64_t>::max();
  }
  if (next < 0) return util::Error::New("negative seek position");
  pos_ = next;
  return pos_;
}

util::Result<size_t> FileReader::Read(std::span<uint8_t> p) {
  if (pos_ >= man_.Size) return ErrEOF;
  if (p.empty()) return size_t{0};
  const int64_t idx = pos_ / kChunkSize;
  if (idx != curChunkIdx_) {
    if (idx >= static_cast<int64_t>(man_.ChunkHashes.size())) return ErrEOF;
    // Reads that move on chunk by chunk (or start at the beginning) get the
    // following chunks fetched ahead; a jump elsewhere does not.
    const bool sequential = idx == curChunkIdx_ + 1;
    auto c = chunks_->Take(static_cast<size_t>(idx), sequential);
    if (c.fetchErr) return util::Error::Wrap(*c.fetchErr, fmt::format("chunk {}", idx));
    if (c.decryptErr) return util::Error::Wrap(*c.decryptErr, fmt::format("decrypt chunk {}", idx));
    // Set only after success, so a failed read leaves the position and current chunk as they were.
    curChunk_ = std::move(c.plain);
    curChunkIdx_ = idx;
  }
  const size_t off = static_cast<size_t>(pos_ % kChunkSize);
  if (off >= curChunk_.size()) {
    return util::Errorf("chunk {} holds {} bytes, the manifest claims more", idx, curChunk_.size());
  }
  // At offset 90 of a 100-byte chunk, a 50-byte buffer gets 10 bytes.
  size_t n = std::min(p.size(), curChunk_.size() - off);
  // The manifest's size bounds the read too: no bytes past the end of file.
  n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), man_.Size - pos_));
  std::memcpy(p.data(), curChunk_.data() + off, n);
  pos_ += static_cast<int64_t>(n);
  return n;
}

}  // namespace lodestash::client
