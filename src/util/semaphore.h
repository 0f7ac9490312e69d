// Semaphore: bounds how many callers do one thing at once (for example how
// many large messages are buffered together), with waits that end with a
// Context.
//
//   util::Semaphore gate(2);
//   util::SemaphoreSlot slot(gate, ctx);
//   if (!slot.Held()) return;  // ctx ended while every slot was taken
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
  explicit Semaphore(size_t slots) : free_(slots) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Takes a slot, waiting while none is free. False, with nothing taken,
  // when ctx ends first.
  bool Acquire(const Context& ctx);
  // Gives back a slot taken by Acquire and wakes one waiter.
  void Release();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  size_t free_;  // guarded by mu_
};

// One slot of a semaphore, held from construction (when it could be taken)
// until destruction.
class SemaphoreSlot {
 public:
  SemaphoreSlot(Semaphore& sem, const Context& ctx) : sem_(sem), held_(sem.Acquire(ctx)) {}
  ~SemaphoreSlot() {
    if (held_) sem_.Release();
  }
  SemaphoreSlot(const SemaphoreSlot&) = delete;
  SemaphoreSlot& operator=(const SemaphoreSlot&) = delete;

  bool Held() const { return held_; }

 private:
  Semaphore& sem_;
  const bool held_;
};

}  // namespace lodestash::util
