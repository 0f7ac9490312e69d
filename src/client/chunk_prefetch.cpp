/*
 * Runs fetch-and-decrypt tasks on a window of threads and hands their results to the reader
 * through shared slots. Take collects the slot for its index or fetches inline, discards slots it
 * has passed, then tops up the positions after it. The slot's mutex and condition variable carry
 * the result from task to reader, while ahead_ is touched only by the reader's thread.
 */
#include "client/chunk_prefetch.h"

#include "client/reader.h"
#include "crypto/cryptostore.h"

namespace lodestash::client {

chunkPrefetcher::chunkPrefetcher(Reader& r, const util::Context& ctx,
                                 const std::vector<std::string>& hashes, size_t depth)
    : r_(r), ctx_(ctx), hashes_(hashes), depth_(depth) {
  // With depth 0 there is no window, and every Take fetches inline.
  if (depth_ > 0) window_ = std::make_unique<taskWindow>(depth_);
}

chunkPrefetcher::~chunkPrefetcher() {
  // Cancelling comes first so the wait below is short; the tasks use this object and must finish
  // before its members go.
  dropAll();
  window_.reset();  // waits for the cancelled fetches
}

chunkPrefetcher::chunk chunkPrefetcher::fetch(const util::Context& ctx, size_t index) {
  chunk out;
  auto blob = r_.getChunk(ctx, hashes_[index]);
  if (!blob) {
    out.fetchErr = blob.error();
    return out;
  }
  auto plain = crypto::Decrypt(r_.key(), *blob);
  if (!plain) {
    out.decryptErr = plain.error();
    return out;
  }
  out.plain = std::move(*plain);
  return out;
}

std::shared_ptr<chunkPrefetcher::slot> chunkPrefetcher::start(size_t index) {
  auto s = std::make_shared<slot>();
  std::tie(s->ctx, s->cancel) = util::WithCancel(ctx_);
  // The window has room: at most depth_ slots are ever outstanding.
  window_->Submit([this, s, index] {
    chunk r = fetch(s->ctx, index);
    std::lock_guard lock(s->mu);
    s->result = std::move(r);
    s->done = true;
    s->cv.notify_all();
  });
  return s;
}

void chunkPrefetcher::dropAll() {
  for (auto& [_, s] : ahead_) s->cancel();
  ahead_.clear();
}

chunkPrefetcher::chunk chunkPrefetcher::Take(size_t index, bool ahead) {
  chunk out;
  auto it = ahead_.find(index);
  if (it != ahead_.end()) {
    auto s = it->second;
    ahead_.erase(it);
    std::unique_lock lock(s->mu);
    s->cv.wait(lock, [&] { return s->done; });
    out = std::move(s->result);
    s->cancel();
  } else {
    dropAll();
    out = fetch(ctx_, index);
  }
  // Fetches for positions before this one are of no further use.
  while (!ahead_.empty() && ahead_.begin()->first < index) {
    ahead_.begin()->second->cancel();
    ahead_.erase(ahead_.begin());
  }
  // A failed chunk starts no further fetches.
  if (ahead && window_ && !out.fetchErr && !out.decryptErr) {
    // With index 4 and depth 3 this covers 5, 6 and 7, skipping those already under way.
    for (size_t next = index + 1; next < hashes_.size() && next <= index + depth_; ++next) {
      if (ahead_.size() >= depth_) break;
      if (!ahead_.count(next)) ahead_.emplace(next, start(next));
    }
  }
  return out;
}

}  // namespace lodestash::client
