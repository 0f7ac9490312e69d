// libFuzzer target: the multipart reader on arbitrary bodies, cut into
// pieces chosen by the input. It must never crash, never read past what it
// was given, and a document it accepts must come back the same when the
// pieces are cut differently.
#include <cstdlib>
#include <string>
#include <vector>

#include "http/multipart.h"

namespace {

using namespace lodestash;

class Pieces final : public http::BodyReader {
 public:
  Pieces(std::string_view data, size_t step) : data_(data), step_(step) {}
  util::Result<size_t> Read(const util::Context&, std::span<uint8_t> buf) override {
    if (buf.empty()) return size_t{0};
    if (data_.empty()) return http::ErrEndOfBody;
    size_t n = std::min({buf.size(), step_, data_.size()});
    std::memcpy(buf.data(), data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
  size_t step_;
};

// Every part's name and content, then the final error ("" for a clean end).
std::vector<std::string> parse(std::string_view doc, size_t step) {
  std::vector<std::string> out;
  Pieces body(doc, step);
  http::MultipartLimits limits;
  limits.maxHeaderBytes = 512;
  http::MultipartReader mr(body, "b", limits);
  auto ctx = util::Context::Background();
  for (;;) {
    auto part = mr.NextPart(ctx);
    if (!part) {
      out.push_back(util::Is(part.error(), http::ErrEndOfBody) ? "" : part.error().Message());
      return out;
    }
    out.push_back((*part)->FormName() + "|" + (*part)->FileName());
    auto content = http::ReadAll(ctx, **part, 1 << 20);
    if (!content) {
      out.push_back(content.error().Message());
      return out;
    }
    out.push_back(*content);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t step = 1 + data[0] % 64;
  std::string_view doc(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (parse(doc, step) != parse(doc, doc.size() + 1)) std::abort();
  (void)http::MultipartBoundary(doc);
  return 0;
}
