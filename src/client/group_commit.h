// groupCommit: whole-file saves of a state store shared between the changes
// made while a save runs. Every change still returns only once a save that
// includes it has finished (with that save's result), and the file always
// holds a whole table, but the file is written once for all the changes that
// arrived during the previous write instead of once per change, so callers
// on several threads do not queue behind one fsync each.
//
//   std::unique_lock lock(mu_);
//   table_[k] = v;                              // the change, in memory
//   return commit_.Commit(lock, [&] { return Encode(table_); },
//                         [&](const std::string& text) { return Write(text); });
//
// The store's mutex guards the groupCommit too: Commit is called with it held
// and returns with it held; encode runs under it, write without it (readers
// of the store go on during the write). One save runs at a time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "util/error.h"

namespace lodestash::client {

class groupCommit {
 public:
  util::Status Commit(std::unique_lock<std::mutex>& lock,
                      const std::function<std::string()>& encode,
                      const std::function<util::Status(const std::string&)>& write) {
    const uint64_t mine = ++changes_;
    for (;;) {
      if (saved_ >= mine) return resultFor(mine);
      if (!saving_) break;
      cv_.wait(lock);
    }
    saving_ = true;
    const uint64_t upto = changes_;
    std::string text = encode();
    lock.unlock();
    util::Status st = write(text);
    lock.lock();
    saving_ = false;
    saved_ = upto;
    recent_.emplace_back(upto, st);
    if (recent_.size() > kRecentSaves) recent_.pop_front();
    cv_.notify_all();
    return st;
  }

 private:
  static constexpr size_t kRecentSaves = 64;

  // The result of the first save that carried change `seq`.
  util::Status resultFor(uint64_t seq) const {
    for (const auto& [upto, st] : recent_) {
      if (upto >= seq) return st;
    }
    return recent_.empty() ? util::Ok() : recent_.back().second;
  }

  std::condition_variable cv_;
  uint64_t changes_ = 0;  // changes made so far
  uint64_t saved_ = 0;    // changes carried by finished saves
  bool saving_ = false;
  std::deque<std::pair<uint64_t, util::Status>> recent_;  // (upto, result) of recent saves
};

}  // namespace lodestash::client
