#include "util/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

namespace lodestash::util {

struct Context::State {
  std::stop_source source;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;  // keeps the chain alive for Deadline()
  std::optional<std::stop_callback<std::function<void()>>> parentLink;
  std::atomic<int> reason{0};  // 0 running, 1 canceled, 2 deadline

  std::mutex mu;  // guards wakeFd and wakeLink
  int wakeFd = -1;
  std::optional<std::stop_callback<std::function<void()>>> wakeLink;

  // Ends the context with the given reason, once; later calls change nothing.
  void End(int why) {
    int expected = 0;
    if (reason.compare_exchange_strong(expected, why)) source.request_stop();
  }

  ~State() {
    wakeLink.reset();
    parentLink.reset();
    if (wakeFd >= 0) ::close(wakeFd);
  }
};

namespace {

// One thread ends contexts whose deadline passed, so that everything waiting
// on their stop token or wake descriptor wakes up at the deadline.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives for the process
    return *t;
  }
  void Add(Clock::time_point at, std::weak_ptr<Context::State> s);

 private:
  DeadlineTimer() { std::thread([this] { Run(); }).detach(); }
  void Run();
  std::mutex mu_;  // guards due_
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<Context::State>> due_;
};

}  // namespace

// Deadline firing needs Context::State's End(); declared here as a free helper.
static void endForDeadline(const std::weak_ptr<Context::State>& w);

void DeadlineTimer::Add(Clock::time_point at, std::weak_ptr<Context::State> s) {
  std::lock_guard lk(mu_);
  bool first = due_.empty() || at < due_.begin()->first;
  due_.emplace(at, std::move(s));
  if (first) cv_.notify_one();
}

void DeadlineTimer::Run() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (due_.empty()) {
      cv_.wait(lk);
      continue;
    }
    auto at = due_.begin()->first;
    if (Clock::now() < at) {
      cv_.wait_until(lk, at);
      continue;
    }
    auto w = std::move(due_.begin()->second);
    due_.erase(due_.begin());
    lk.unlock();
    endForDeadline(w);
    lk.lock();
  }
}

static void endForDeadline(const std::weak_ptr<Context::State>& w) {
  if (auto s = w.lock()) s->End(2);
}

Context Context::Background() {
  static const Context bg(std::make_shared<State>());
  return bg;
}

bool Context::Done() const { return state_->reason.load() != 0; }

std::optional<Error> Context::Err() const {
  switch (state_->reason.load()) {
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
  std::stop_callback wake(Token(), [&cv] { cv.notify_all(); });
  auto until = Clock::now() + d;
  while (!Done() && Clock::now() < until) {
    cv.wait_until(lk, std::min(until, Clock::now() + std::chrono::milliseconds(100)));
  }
  return !Done();
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = std::make_shared<Context::State>();
  s->deadline = parent.state_->deadline;
  s->parent = parent.state_;
  std::weak_ptr<Context::State> weak = s;
  std::weak_ptr<Context::State> parentWeak = parent.state_;
  s->parentLink.emplace(parent.Token(), std::function<void()>([weak, parentWeak] {
                          auto child = weak.lock();
                          auto p = parentWeak.lock();
                          if (child) child->End(p && p->reason.load() == 2 ? 2 : 1);
                        }));
  CancelFunc cancel = [weak] {
    if (auto child = weak.lock()) child->End(1);
  };
  return {Context(std::move(s)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  auto& st = ctx.state_;
  if (!st->deadline || deadline < *st->deadline) {
    st->deadline = deadline;
    if (Clock::now() >= deadline) {
      st->End(2);
    } else {
      DeadlineTimer::Get().Add(deadline, st);
    }
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

}  // namespace lodestash::util
