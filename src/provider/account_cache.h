// Remembers the center's answers on whether a signing key has an account, so
// that root index exchanges do not each cost a center request: a known key
// for knownFor (accounts are not removed), an unknown one for unknownFor (it
// may register meanwhile). At most maxEntries answers are kept; the oldest is
// forgotten first. Failed questions are not remembered.
//
// Thread-safe. Two callers missing the same key at once both ask.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "provider/interfaces.h"
#include "util/context.h"
#include "util/thread_annotations.h"

namespace lodestash::provider {

class accountCache {
 public:
  using Clock = std::chrono::steady_clock;

  accountCache(std::shared_ptr<AccountDirectory> dir, size_t maxEntries, Clock::duration knownFor,
               Clock::duration unknownFor)
      : dir_(std::move(dir)),
        maxEntries_(maxEntries),
        knownFor_(knownFor),
        unknownFor_(unknownFor) {}

  // The remembered answer, or the directory's (asked under ctx).
  util::Result<bool> Known(const util::Context& ctx, const std::string& pubkeyHex);

  // Questions sent to the directory so far (tests).
  uint64_t Asked() const;

 private:
  struct answer {
    bool known = false;
    Clock::time_point until;
  };
  const std::shared_ptr<AccountDirectory> dir_;
  const size_t maxEntries_;
  const Clock::duration knownFor_, unknownFor_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, answer> answers_ GUARDED_BY(mu_);
  std::deque<std::string> order_ GUARDED_BY(mu_);  // keys in the order answered, oldest first
  uint64_t asked_ GUARDED_BY(mu_) = 0;
};

}  // namespace lodestash::provider
