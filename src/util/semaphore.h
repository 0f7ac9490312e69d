// Semaphore: bounds how many callers do one thing at once (for example how
// many large messages are buffered together), or how much of something they
// hold together (bytes of memory), with waits that end with a Context.
//
//   util::Semaphore gate(2);
//   util::SemaphoreSlot slot(gate, ctx);
//   if (!slot.Held()) return;  // ctx ended while every slot was taken
//
//   util::Semaphore memory(512 << 20);
//   util::SemaphoreSlot bytes(memory, ctx, need);  // waits until `need` fits
//
// A caller asking for more than the whole semaphore waits until nothing else
// is held and then takes all of it, so it runs alone rather than never.
// Smaller callers are not held up behind a large one that is waiting: any
// caller whose amount fits goes ahead.
//
// Thread-safe. The semaphore must outlive every slot taken from it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "util/context.h"

namespace lodestash::util {

class Semaphore {
 public:
  explicit Semaphore(size_t units) : total_(units), free_(units) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Takes `n` units (at most the whole semaphore), waiting until they are
  // free. Returns the amount taken, to be given back with Release; 0, with
  // nothing taken, when ctx ends first.
  size_t Acquire(const Context& ctx, size_t n = 1);
  // Gives back `n` units taken by Acquire and wakes the waiters.
  void Release(size_t n = 1);
  // Units free right now (a snapshot).
  size_t Free() const;

 private:
  const size_t total_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  size_t free_;  // guarded by mu_
};

// Units of a semaphore, held from construction (when they could be taken)
// until destruction.
class SemaphoreSlot {
 public:
  SemaphoreSlot(Semaphore& sem, const Context& ctx, size_t n = 1)
      : sem_(sem), held_(sem.Acquire(ctx, n)) {}
  ~SemaphoreSlot() {
    if (held_ > 0) sem_.Release(held_);
  }
  SemaphoreSlot(const SemaphoreSlot&) = delete;
  SemaphoreSlot& operator=(const SemaphoreSlot&) = delete;

  bool Held() const { return held_ > 0; }

 private:
  Semaphore& sem_;
  const size_t held_;
};

}  // namespace lodestash::util
