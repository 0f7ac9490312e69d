// Streaming multipart/form-data reader (RFC 7578 over RFC 2046): yields the
// parts of a request body in order, each with its headers and a reader for
// its content, without holding a part whole. Memory is one fixed buffer
// (64 KiB) plus the current part's headers, which are bounded.
//
//   auto boundary = MultipartBoundary(r.Header("Content-Type"));
//   if (!boundary) return answer400(boundary.error());
//   MultipartReader mr(*r.body, *boundary);
//   for (;;) {
//     auto part = mr.NextPart(ctx);
//     if (!part) { if (util::Is(part.error(), ErrEndOfBody)) break; return fail(part.error()); }
//     if ((*part)->FormName() == "file") return store(ctx, **part);  // a BodyReader
//   }
//
// A preamble before the first boundary and an epilogue after the closing one
// are ignored. Line ends are CRLF, or LF when the first boundary line ends
// with a bare LF. Errors: a document whose framing or part headers are
// broken fails with ErrMalformedBody in its cause chain; a body that ends
// before the closing boundary (a dropped upload) with ErrUnexpectedEnd,
// never with a clean end, so a cut-off file is never taken for a whole one.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/body.h"
#include "util/context.h"
#include "util/error.h"

namespace lodestash::http {

inline const util::Error ErrNotMultipart =
    util::Error::New("request Content-Type isn't multipart/form-data");
inline const util::Error ErrMissingBoundary =
    util::Error::New("no multipart boundary param in Content-Type");

// The boundary of a "multipart/form-data; boundary=..." Content-Type value
// (the parameter may be quoted). Fails with ErrNotMultipart for any other
// type, ErrMissingBoundary when the parameter is absent or empty, and
// ErrMalformedBody for a boundary that is not 1-70 characters of the ones
// RFC 2046 allows.
util::Result<std::string> MultipartBoundary(std::string_view contentType);

struct MultipartLimits {
  // Bytes of one part's header section (header lines with their line ends,
  // and the empty line that ends them).
  size_t maxHeaderBytes = 16u << 10;
  size_t maxHeaders = 64;
};

class MultipartReader;

// One part: its headers and a reader for its content. Read fails with
// ErrEndOfBody at the part's end (the next boundary), with ErrUnexpectedEnd
// when the request body ends inside the part. Owned by its MultipartReader;
// valid until the next NextPart call.
class MultipartPart final : public BodyReader {
 public:
  util::Result<size_t> Read(const util::Context& ctx, std::span<uint8_t> buf) override;

  // The part's header lines, names as sent.
  const std::vector<std::pair<std::string, std::string>>& Headers() const { return headers_; }
  // First header with that name (case-insensitive), or empty.
  std::string Header(std::string_view name) const;
  // The "name" parameter of a "form-data" Content-Disposition, else empty.
  const std::string& FormName() const { return formName_; }
  // The "filename" parameter (from "filename*" when that is given in
  // RFC 5987 form) as sent: it may hold a path; take its last element
  // before using it. Empty when the part is not a file.
  const std::string& FileName() const { return fileName_; }
  std::string ContentType() const { return Header("Content-Type"); }

 private:
  friend class MultipartReader;
  explicit MultipartPart(MultipartReader& owner) : owner_(owner) {}
  void reset(std::vector<std::pair<std::string, std::string>> headers);

  MultipartReader& owner_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string formName_;
  std::string fileName_;
};

// Reads `body` (which must outlive the reader) as a multipart document with
// the given boundary. Not thread-safe; used by one handler thread.
class MultipartReader {
 public:
  MultipartReader(BodyReader& body, std::string boundary, MultipartLimits limits = {});
  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;

  // Skips what is left of the current part and returns the next one. Fails
  // with ErrEndOfBody after the closing boundary (and on every later call),
  // or with the errors above; after an error every later call fails the same
  // way.
  util::Result<MultipartPart*> NextPart(const util::Context& ctx);

 private:
  friend class MultipartPart;
  enum class State { kStart, kInPart, kAtDelimiter, kDone };
  static constexpr size_t kBufferBytes = 64u << 10;

  util::Result<size_t> readPart(const util::Context& ctx, std::span<uint8_t> out);
  // Reads more of the body into the buffer (moving unread bytes to its
  // front first). At the body's end sets eof_ and succeeds.
  util::Status fill(const util::Context& ctx);
  util::Status findFirstBoundary(const util::Context& ctx);
  // Looks at what follows a boundary found at `at` (its length `len`): the
  // closing "--", or transport padding and a line end. 1 for a boundary
  // line (consumed through its line end), 2 for the closing boundary
  // (consumed), 0 when the bytes are not a boundary, or an error; waits for
  // more bytes while that cannot be told yet.
  util::Result<int> boundaryEnd(const util::Context& ctx, size_t at, size_t len);
  util::Status readHeaders(const util::Context& ctx,
                           std::vector<std::pair<std::string, std::string>>& out);
  util::Error fail(util::Error err);

  BodyReader& body_;
  std::string dashBoundary_;  // "--" + boundary
  std::string delimiter_;     // line end + dashBoundary_, once the line end is known
  std::string nl_ = "\r\n";
  MultipartLimits limits_;
  std::vector<uint8_t> buf_;
  size_t r_ = 0;          // first unread byte
  size_t w_ = 0;          // end of the bytes read so far
  size_t bodyUntil_ = 0;  // [r_, bodyUntil_) is known to be part content
  bool eof_ = false;
  State state_ = State::kStart;
  std::optional<util::Error> failed_;
  MultipartPart part_;
};

}  // namespace lodestash::http
