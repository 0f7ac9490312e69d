// Serving a content of known size as standard HTTP content: byte ranges
// (206 with Content-Range; several ranges as multipart/byteranges), 416 for
// ranges outside it, 200 with the whole content otherwise, and HEAD with
// the head only. Knows nothing of where the bytes come from: the caller
// hands a ContentSource.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "http/request.h"
#include "util/context.h"
#include "util/error.h"

namespace lodestash::http {

// Random access to a content of fixed size (a file, a stored object).
class ContentSource {
 public:
  virtual ~ContentSource() = default;
  virtual uint64_t Size() const = 0;
  // Reads up to buf.size() bytes at `offset` into `buf` and returns how many
  // (at least one). ServeContent only asks for bytes inside the content:
  // offset < Size() and buf.size() <= Size() - offset. May block; should end
  // with ctx.
  virtual util::Result<size_t> ReadAt(const util::Context& ctx, uint64_t offset,
                                      std::span<uint8_t> buf) = 0;
};

// Answers the GET or HEAD request `r` with `src` (any other method is
// answered as a GET without ranges). `contentType` becomes the Content-Type
// (of each part, for several ranges); empty leaves it unset. The caller may
// set other headers (Content-Disposition, Cache-Control) beforehand. No
// validators are sent, so a request with If-Range gets the whole content.
//
// Returns the first failure of a read or a write. When the very first read
// fails, nothing has been written and the caller can still answer with an
// error; a later failure cuts the answer short (its connection then closes,
// as the declared Content-Length is not reached) and is for the caller to
// log. Reads happen on the caller's thread, 64 KiB at a time.
util::Status ServeContent(const util::Context& ctx, ResponseWriter& w, const Request& r,
                          std::string_view contentType, ContentSource& src);

}  // namespace lodestash::http
