// FileReader: a seekable reader over one stored file, for serving byte
// ranges. It holds one decrypted chunk and fetches another only when a read
// moves into it; while reads move forward chunk by chunk it also fetches the
// next few chunks ahead (Tuning::readAhead).
//
// Read follows the usual reader contract: it returns at least one byte for a
// non-empty buffer, or ErrEOF at or past the end of the file, or an error.
// A read never spans two chunks. A damaged or foreign manifest whose size
// claims more bytes than its chunks hold gives an error for the missing part
// ("chunk %d holds %d bytes, the manifest claims more"), never bytes from
// outside the chunk and never an empty read without ErrEOF.
//
// Not safe for use by two threads at once. The Reader (and so its Client)
// and the context given to OpenFile must outlive the reader.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "client/chunk_prefetch.h"
#include "client/manifest.h"
#include "util/bytes.h"
#include "util/context.h"
#include "util/error.h"

namespace lodestash::client {

class Reader;

class FileReader {
 public:
  FileReader(Reader& r, const util::Context& ctx, FileManifest man);
  ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // The manifest's size.
  int64_t Size() const { return man_.Size; }
  // whence 0: from the start, 1: from the current position, 2: from Size().
  // Positions past the end are allowed. Errors: "invalid whence %d",
  // "negative seek position" (the position is then unchanged).
  util::Result<int64_t> Seek(int64_t offset, int whence);
  util::Result<size_t> Read(std::span<uint8_t> p);

 private:
  Reader& r_;
  const util::Context ctx_;
  const FileManifest man_;
  int64_t pos_ = 0;
  int64_t curChunkIdx_ = -1;
  Bytes curChunk_;
  std::unique_ptr<chunkPrefetcher> chunks_;
};

}  // namespace lodestash::client
