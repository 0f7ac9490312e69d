// A child context with a timeout that is cancelled when the scope ends, so a
// finished exchange never leaves its deadline behind in the timer.
#pragma once

#include "util/context.h"

namespace lodestash::client {

class scopedTimeout {
 public:
  scopedTimeout(const util::Context& parent, util::Duration d) {
    auto [ctx, cancel] = util::WithTimeout(parent, d);
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }
  ~scopedTimeout() { cancel_(); }
  scopedTimeout(const scopedTimeout&) = delete;
  scopedTimeout& operator=(const scopedTimeout&) = delete;

  const util::Context& ctx() const { return ctx_; }

 private:
  util::Context ctx_ = util::Context::Background();
  util::CancelFunc cancel_;
};

}  // namespace lodestash::client
