/*
 * Answers a request from a content source with the whole content, one range, several ranges as a
 * multipart body, or a 416. ServeContent settles ranges and lengths first, and Copier then moves
 * the bytes through one buffer. For a non-empty body the first block is read before the status is
 * chosen, so a source that fails at once leaves the caller free to send its own error. A later
 * failure is returned when the answer is already under way. HEAD follows the same path without
 * reading the source.
 */
#include "http/serve_content.h"

#include <cstdint>
#include <random>
#include <vector>

#include "http/range.h"

namespace lodestash::http {

namespace {

constexpr size_t kReadBytes = 64u << 10;

inline const util::Error ErrShortRead = util::Error::New("http: content source returned no data");

// The content is not searched for the boundary; 30 random hex digits make a chance match
// practically impossible.
std::string randomBoundary() {
  std::random_device rd;
  std::uniform_int_distribution<int> hex(0, 15);
  std::string b;
  for (int i = 0; i < 30; ++i) b += "0123456789abcdef"[hex(rd)];
  return b;
}

// Copies [start, start + length) of src to w through `buf`. `pending`
// holds bytes to write before the first block (a part's header) and
// `first` a block already read at `start`.
class Copier {
 public:
  Copier(const util::Context& ctx, ResponseWriter& w, ContentSource& src)
      : ctx_(ctx), w_(w), src_(src), buf_(kReadBytes) {}

  // Reads the first block of `range` ahead of any write, so that a source
  // that cannot be read at all is reported before the head goes out.
  util::Status Prefetch(const ByteRange& range) {
    // The range must not be empty: a request for 0 bytes would end in ErrShortRead.
    auto n = read(range.start, std::min<uint64_t>(range.length, buf_.size()));
    if (!n) return n.error();
    ready_ = *n;
    return util::Ok();
  }

  // After Prefetch the first call must be for the same range, because the waiting block carries no
  // offset of its own.
  util::Status Copy(const ByteRange& range) {
    uint64_t done = 0;
    while (done < range.length) {
      size_t n = ready_;
      // Cleared at once, so the prefetched block is written only once and the next turn reads
      // fresh data.
      ready_ = 0;
      if (n == 0) {
        // done < length and start + length <= size: the offset and the
        // request stay inside the content.
        auto got = read(range.start + done, std::min<uint64_t>(range.length - done, buf_.size()));
        if (!got) return got.error();
        n = *got;
      }
      LS_TRY_STATUS(w_.Write(std::string_view(reinterpret_cast<const char*>(buf_.data()), n)));
      done += n;
    }
    return util::Ok();
  }

 private:
  util::Result<size_t> read(uint64_t offset, uint64_t want) {
    auto n = src_.ReadAt(ctx_, offset, std::span(buf_.data(), static_cast<size_t>(want)));
    if (!n) return n.error();
    // Fewer bytes than wanted are fine, as Copy goes on from there. Zero would make it loop
    // forever, and a count above `want` would reach past the requested bytes.
    if (*n == 0 || *n > want) return ErrShortRead;
    return *n;
  }

  const util::Context& ctx_;
  ResponseWriter& w_;
  ContentSource& src_;
  std::vector<uint8_t> buf_;
  size_t ready_ = 0;
};

}  // namespace

util::Status ServeContent(const util::Context& ctx, ResponseWriter& w, const Request& r,
                          std::string_view contentType, ContentSource& src) {
  const uint64_t size = src.Size();
  const bool head = r.method == "HEAD";
  RangeSpec wanted;
  // If these conditions fail, `wanted` keeps its default, which is treated as a request for the
  // whole content.
  if ((r.method == "GET" || head) && r.Header("If-Range").empty()) {
    wanted = ParseRange(r.Header("Range"), size);
  }
  w.SetHeader("Accept-Ranges", "bytes");

  if (wanted.kind == RangeSpec::kUnsatisfiable) {
    w.SetHeader("Content-Range", fmt::format("bytes */{}", size));
    WritePlainError(w, 416, "invalid range: failed to overlap");
    // The answer is complete, so the caller must not add an error of its own.
    return util::Ok();
  }

  Copier copier(ctx, w, src);
  if (wanted.kind == RangeSpec::kWhole || wanted.ranges.size() == 1) {
    ByteRange range = wanted.kind == RangeSpec::kWhole ? ByteRange{0, size} : wanted.ranges[0];
    // Empty content has no first block to read; Copy then writes nothing either.
    if (!head && range.length > 0) LS_TRY_STATUS(copier.Prefetch(range));
    if (!contentType.empty()) w.SetHeader("Content-Type", std::string(contentType));
    w.SetHeader("Content-Length", std::to_string(range.length));
    if (wanted.kind == RangeSpec::kPartial) {
      w.SetHeader("Content-Range", range.ContentRange(size));
      w.WriteHeader(206);
    } else {
      w.WriteHeader(200);
    }
    if (head) return w.Flush();
    return copier.Copy(range);
  }

  // Several ranges: one multipart/byteranges body, its length known ahead.
  std::string boundary = randomBoundary();
  std::vector<std::string> partHeads;
  // The leading line break ends the last part's bytes and is not part of them.
  std::string closing = "\r\n--" + boundary + "--\r\n";
  uint64_t length = closing.size();
  bool overflow = false;
  auto add = [&](uint64_t n) {
    // Tested before adding, because the unsigned sum would wrap silently to a small length. Once
    // set, the flag stays set.
    overflow = overflow || n > UINT64_MAX - length;
    length += n;
  };
  for (size_t i = 0; i < wanted.ranges.size(); ++i) {
    std::string h = (i == 0 ? "--" : "\r\n--") + boundary + "\r\n";
    h += "Content-Range: " + wanted.ranges[i].ContentRange(size) + "\r\n";
    if (!contentType.empty()) h += "Content-Type: " + std::string(contentType) + "\r\n";
    h += "\r\n";
    add(h.size());
    add(wanted.ranges[i].length);
    partHeads.push_back(std::move(h));
  }
  // Reported before a status is chosen, like a failed first read.
  if (overflow) return util::Error::New("http: byte ranges too large to frame");
  if (!head) LS_TRY_STATUS(copier.Prefetch(wanted.ranges[0]));
  w.SetHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
  w.SetHeader("Content-Length", std::to_string(length));
  w.WriteHeader(206);
  if (head) return w.Flush();
  // Heads, ranges and closing line go out exactly as counted above; a change to one side alone
  // would make the declared Content-Length wrong. Only the first range was prefetched, so a read
  // error in a later one cuts the body short.
  for (size_t i = 0; i < wanted.ranges.size(); ++i) {
    LS_TRY_STATUS(w.Write(partHeads[i]));
    LS_TRY_STATUS(copier.Copy(wanted.ranges[i]));
  }
  return w.Write(closing);
}

}  // namespace lodestash::http
