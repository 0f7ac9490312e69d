// EarlyStreamGate: how many streams we may be opening on a fresh connection
// before the remote has shown that it is ready to take them.
//
// A js-libp2p peer starts its yamux session before it attaches the handler
// for incoming streams, and closes the whole session when more than ten
// streams arrive in between. A burst of streams right after connecting (a
// client fanning out requests) would then lose every stream and the
// connection. Until the remote proves it is ready (it agreed a protocol on
// one of our streams, or opened a stream of its own, which it only does once
// its handler is attached), at most kMaxEarlyStreams of our streams are in
// negotiation at once; the rest wait their turn. After that there is no
// limit here.
//
// Thread-safe. Waits end with the caller's context.
#pragma once

#include <condition_variable>
#include <mutex>

#include "util/context.h"
#include "util/thread_annotations.h"

namespace lodestash::p2p {

class EarlyStreamGate {
 public:
  static constexpr int kMaxEarlyStreams = 8;

  // Takes a place for one stream being opened. Waits while the remote is
  // not known ready and kMaxEarlyStreams streams are already being opened;
  // false, with nothing taken, when ctx ends first.
  bool Enter(const util::Context& ctx);
  // Gives the place back. `agreed`: the remote agreed a protocol on the
  // stream, so it is ready and the limit no longer applies.
  void Leave(bool agreed);
  // The remote opened a stream of its own: it is ready.
  void MarkReady();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool ready_ GUARDED_BY(mu_) = false;
  int opening_ GUARDED_BY(mu_) = 0;
};

}  // namespace lodestash::p2p
