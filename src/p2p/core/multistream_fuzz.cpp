// libFuzzer target: a multistream-select listener and dialer fed arbitrary
// bytes. Neither may crash, loop forever or read past the input.
#include "p2p/core/multistream.h"

using namespace lodestash;
using namespace lodestash::p2p;

namespace {
class Input final : public ByteStream {
 public:
  explicit Input(ByteView in) : in_(in) {}
  util::Result<size_t> Read(const util::Context&, std::span<uint8_t> buf) override {
    if (!buf.empty() && pos_ == in_.size()) return ErrEndOfStream;
    size_t n = std::min(buf.size(), in_.size() - pos_);
    std::copy_n(in_.begin() + pos_, n, buf.begin());
    pos_ += n;
    return n;
  }
  util::Status Write(const util::Context&, ByteView) override { return util::Ok(); }

 private:
  ByteView in_;
  size_t pos_ = 0;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto ctx = util::Context::Background();
  {
    Input s(ByteView(data, size));
    (void)Negotiate(ctx, s, ProtocolMatcher::Of({"/noise", "/yamux/1.0.0"}));
  }
  {
    Input s(ByteView(data, size));
    (void)SelectOneOf(ctx, s, {"/tls/1.0.0", "/noise"});
  }
  {
    Input s(ByteView(data, size));
    (void)ListProtocols(ctx, s);
  }
  return 0;
}
