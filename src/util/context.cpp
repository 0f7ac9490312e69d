#include "util/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

namespace lodestash::util {

namespace {

// One thread ends contexts whose deadline passed, so that everything waiting
// on their stop token or wake descriptor wakes up at the deadline. Entries
// are keyed by (deadline, id) so a context that ends another way, or is
// dropped, takes its entry out at once instead of leaving it until the
// deadline: many short-lived contexts with long deadlines must not pile up.
class DeadlineTimer {
 public:
  using Key = std::pair<Clock::time_point, uint64_t>;

  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives for the process
    return *t;
  }
  // Fires `end` (with the lock released) at `at` unless removed before.
  Key Add(Clock::time_point at, std::function<void()> end);
  void Remove(const Key& key);
  size_t Size();

 private:
  DeadlineTimer() { std::thread([this] { Run(); }).detach(); }
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::function<void()>> due_;  // guarded by mu_
  uint64_t nextId_ = 1;                       // guarded by mu_
};

DeadlineTimer::Key DeadlineTimer::Add(Clock::time_point at, std::function<void()> end) {
  std::lock_guard lk(mu_);
  Key key{at, nextId_++};
  bool first = due_.empty() || key < due_.begin()->first;
  due_.emplace(key, std::move(end));
  if (first) cv_.notify_one();
  return key;
}

void DeadlineTimer::Remove(const Key& key) {
  std::function<void()> dropped;  // destroyed after the lock is released
  std::lock_guard lk(mu_);
  auto it = due_.find(key);
  if (it == due_.end()) return;
  dropped = std::move(it->second);
  due_.erase(it);
}

size_t DeadlineTimer::Size() {
  std::lock_guard lk(mu_);
  return due_.size();
}

void DeadlineTimer::Run() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (due_.empty()) {
      cv_.wait(lk);
      continue;
    }
    auto at = due_.begin()->first.first;
    if (Clock::now() < at) {
      // A removed first entry leaves this wait early at worst: it wakes at
      // the old time and waits again for the new first one.
      cv_.wait_until(lk, at);
      continue;
    }
    auto end = std::move(due_.begin()->second);
    due_.erase(due_.begin());
    lk.unlock();
    end();
    end = nullptr;
    lk.lock();
  }
}

}  // namespace

struct Context::State {
  std::stop_source source;
  // Set before the state is shared (see newChild) and never changed after.
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;  // keeps the chain alive for Deadline()
  std::optional<std::stop_callback<std::function<void()>>> parentLink;
  std::atomic<int> reason{0};  // 0 running, 1 canceled, 2 deadline
  // Id of this context's deadline-timer entry (0: none). Whoever exchanges
  // it for 0 first removes the entry, so it is removed exactly once.
  std::atomic<uint64_t> timerId{0};

  std::mutex mu;  // guards wakeFd and wakeLink
  int wakeFd = -1;
  std::optional<std::stop_callback<std::function<void()>>> wakeLink;

  // Ends the context with the given reason, once; later calls change nothing.
  void End(int why) {
    int expected = 0;
    // A deadline already seen to have passed (see Reason) still has to wake
    // the waiters when the timer gets to it.
    if (!reason.compare_exchange_strong(expected, why) && expected != 2) return;
    source.request_stop();
    forgetDeadline();
  }

  // The reason the context ended, 0 while it runs. A deadline counts as soon
  // as the clock passes it, even before the timer thread has fired it (a busy
  // machine can delay that thread), so a wait that timed out at the deadline
  // never sees a context that still claims to run.
  int Reason() {
    int r = reason.load();
    if (r == 0 && deadline && Clock::now() >= *deadline) {
      int expected = 0;
      reason.compare_exchange_strong(expected, 2);
      r = reason.load();
    }
    return r;
  }

  void forgetDeadline() {
    uint64_t id = timerId.exchange(0);
    if (id != 0) DeadlineTimer::Get().Remove({*deadline, id});
  }

  ~State() {
    forgetDeadline();
    wakeLink.reset();
    parentLink.reset();
    if (wakeFd >= 0) ::close(wakeFd);
  }
};

size_t PendingDeadlinesForTest() { return DeadlineTimer::Get().Size(); }

Context Context::Background() {
  static const Context bg(std::make_shared<State>());
  return bg;
}

bool Context::Done() const { return state_->Reason() != 0; }

std::optional<Error> Context::Err() const {
  switch (state_->Reason()) {
    case 1:
      return ErrCanceled;
    case 2:
      return ErrDeadlineExceeded;
    default:
      return std::nullopt;
  }
}

std::optional<Clock::time_point> Context::Deadline() const { return state_->deadline; }

int Context::PollTimeoutMs() const {
  if (Done()) return 0;
  if (!state_->deadline) return -1;
  auto left = *state_->deadline - Clock::now();
  if (left <= Duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1 << 30 ? 1 << 30 : static_cast<int>(ms);
}

std::stop_token Context::Token() const { return state_->source.get_token(); }

int Context::WakeFd() const {
  std::lock_guard lk(state_->mu);
  if (state_->wakeFd < 0) {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return -1;
    state_->wakeFd = fd;
    state_->wakeLink.emplace(state_->source.get_token(), std::function<void()>([fd] {
                               uint64_t one = 1;
                               [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
                             }));
  }
  return state_->wakeFd;
}

bool Context::SleepFor(Duration d) const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  cv.wait_until(lk, Token(), Clock::now() + d, [] { return false; });
  return !Done();
}

namespace {

// A child of `parent` with the given effective deadline. The deadline is set
// before the link to the parent exists, so nothing reads it while it changes.
std::shared_ptr<Context::State> newChild(const std::shared_ptr<Context::State>& parent,
                                         std::optional<Clock::time_point> deadline) {
  auto s = std::make_shared<Context::State>();
  s->deadline = deadline;
  s->parent = parent;
  std::weak_ptr<Context::State> weak = s;
  std::weak_ptr<Context::State> parentWeak = parent;
  s->parentLink.emplace(parent->source.get_token(),
                        std::function<void()>([weak, parentWeak] {
                          auto child = weak.lock();
                          auto p = parentWeak.lock();
                          if (child) child->End(p && p->reason.load() == 2 ? 2 : 1);
                        }));
  return s;
}

CancelFunc cancelFor(const std::shared_ptr<Context::State>& s) {
  std::weak_ptr<Context::State> weak = s;
  return [weak] {
    if (auto child = weak.lock()) child->End(1);
  };
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = newChild(parent.state_, parent.state_->deadline);
  auto cancel = cancelFor(s);
  return {Context(std::move(s)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  const auto& inherited = parent.state_->deadline;
  bool own = !inherited || deadline < *inherited;
  auto s = newChild(parent.state_, own ? deadline : inherited);
  auto cancel = cancelFor(s);
  if (own) {
    if (Clock::now() >= deadline) {
      s->End(2);
    } else if (!s->reason.load()) {
      std::weak_ptr<Context::State> weak = s;
      auto key = DeadlineTimer::Get().Add(deadline, [weak] {
        if (auto st = weak.lock()) st->End(2);
      });
      s->timerId.store(key.second);
      // Ended (with the parent) while the entry was being added: End found
      // no id to remove, so remove it here.
      if (s->reason.load()) s->forgetDeadline();
    }
  }
  return {Context(std::move(s)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

}  // namespace lodestash::util
