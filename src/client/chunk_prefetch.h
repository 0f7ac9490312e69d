// chunkPrefetcher: fetches (getChunk) and decrypts the chunks of one file
// ahead of a reader that walks them in order, at most `depth` at a time on
// threads of its own, so network waits and decryption overlap with the
// reader's own work. Memory: about depth x 2 MiB.
//
// Take(i) answers chunk i: a chunk fetched ahead is waited for, any other is
// fetched at once (chunks fetched ahead for other positions are dropped and
// their fetches cancelled). With `ahead` set, Take then starts fetching the
// chunks after i. Used by one thread at a time; the destructor cancels and
// waits for every fetch. The Reader and `hashes` must outlive it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/task_window.h"
#include "util/bytes.h"
#include "util/context.h"
#include "util/error.h"

namespace lodestash::client {

class Reader;

class chunkPrefetcher {
 public:
  // Exactly one of the two errors is set on failure.
  struct chunk {
    Bytes plain;
    std::optional<util::Error> fetchErr;    // getChunk failed
    std::optional<util::Error> decryptErr;  // Decrypt failed
  };

  chunkPrefetcher(Reader& r, const util::Context& ctx, const std::vector<std::string>& hashes,
                  size_t depth);
  ~chunkPrefetcher();
  chunkPrefetcher(const chunkPrefetcher&) = delete;
  chunkPrefetcher& operator=(const chunkPrefetcher&) = delete;

  chunk Take(size_t index, bool ahead);

 private:
  struct slot {
    util::Context ctx = util::Context::Background();
    util::CancelFunc cancel;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;  // guarded by mu
    chunk result;       // guarded by mu until done
  };
  std::shared_ptr<slot> start(size_t index);
  chunk fetch(const util::Context& ctx, size_t index);
  void dropAll();

  Reader& r_;
  const util::Context ctx_;
  const std::vector<std::string>& hashes_;
  const size_t depth_;
  std::map<size_t, std::shared_ptr<slot>> ahead_;  // index -> fetch under way
  std::unique_ptr<taskWindow> window_;             // declared last: joined first
};

}  // namespace lodestash::client
