// RunKilledChild: a crash test's child process, killed at a moment the
// test picks. The child runs `body` with the write end of a pipe and writes
// one line to it for each thing it has acknowledged (it never returns: it
// ends with _exit). The parent reads the lines as they come and kills the
// child with SIGKILL once `killAfterLines` lines have arrived; with 0 it
// waits for the child to die on its own (a kill point inside the child).
//
//   auto run = RunKilledChild([&](int fd) { Work(dir, fd); }, 200);
//   ASSERT_TRUE(run.diedBySigkill) << run.status;
//   for (const auto& line : run.lines) ...   // every acknowledged thing
//
// A child that writes nothing for kWaitLimit is killed and counted as
// stalled, so a hook that never fires fails the test instead of hanging it.
// Only whole lines are returned: a line the kill cut short never counted.
// Header only; call from the test's main thread (it forks).
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "util/testing/wait_limit.h"

namespace lodestash::util::testing {

struct KilledChild {
  std::vector<std::string> lines;  // whole lines written before the end
  int status = 0;                  // as waitpid reports it
  bool diedBySigkill = false;
  bool stalled = false;  // it wrote nothing for kWaitLimit and was killed
};

inline KilledChild RunKilledChild(const std::function<void(int fd)>& body, size_t killAfterLines) {
  KilledChild out;
  int fds[2];
  if (pipe(fds) != 0) {
    out.stalled = true;
    return out;
  }
  pid_t child = fork();
  if (child < 0) {
    close(fds[0]);
    close(fds[1]);
    out.stalled = true;
    return out;
  }
  if (child == 0) {
    close(fds[0]);
    body(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char buf[4096];
  bool killed = false;
  const auto giveUp = std::chrono::steady_clock::now() + kWaitLimit;
  for (;;) {
    pollfd pfd{fds[0], POLLIN, 0};
    if (poll(&pfd, 1, 1000) == 0) {
      if (std::chrono::steady_clock::now() < giveUp) continue;
      kill(child, SIGKILL);
      out.stalled = true;
      killed = true;
    }
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (!killed && killAfterLines > 0 &&
        static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= killAfterLines) {
      kill(child, SIGKILL);
      killed = true;
    }
  }
  close(fds[0]);
  waitpid(child, &out.status, 0);
  out.diedBySigkill = WIFSIGNALED(out.status) && WTERMSIG(out.status) == SIGKILL;
  std::istringstream whole(text.substr(0, text.rfind('\n') + 1));
  for (std::string line; std::getline(whole, line);) out.lines.push_back(line);
  return out;
}

}  // namespace lodestash::util::testing
