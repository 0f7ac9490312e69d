// ChildProcess: runs a program for a multi-process test and records its
// standard output and standard error, line by line, in a LogLines, so the
// test waits for what the program prints instead of sleeping.
//
//   ChildProcess center({LODESTASH_BIN, "center", "-data", dir});
//   std::string line = center.WaitLine("lodestash center: http://");
//   ASSERT_FALSE(line.empty()) << ::testing::PrintToString(center.Output());
//   ...
//   EXPECT_EQ(center.Stop(SIGTERM), 0);
//
// After the last line (the program and everything holding its output have
// exited) kOutputEnded is recorded. Not copyable or movable; use from one
// thread (the output may be read from any).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "util/testing/log_lines.h"
#include "util/testing/mdns_port.h"
#include "util/testing/wait_limit.h"

namespace lodestash::util::testing {

class ChildProcess {
 public:
  static constexpr std::string_view kOutputEnded = "[output ended]";

  // Starts argv[0] with the arguments, in this process's environment plus
  // `env` ({name, value} pairs). A program that cannot be started exits at
  // once with status 127 (its output then just ends).
  explicit ChildProcess(std::vector<std::string> argv,
                        std::vector<std::pair<std::string, std::string>> env = {}) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2: " << errno;
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      // Every process a test starts multicasts on the test's own mDNS port.
      if (!::getenv("LODESTASH_MDNS_PORT")) {
        ::setenv("LODESTASH_MDNS_PORT", MdnsPortOf(::getppid()).c_str(), 1);
      }
      for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
      ::execv(args[0], args.data());
      _exit(127);
    }
    ::close(out[1]);
    reader_ = std::thread(readLines, out[0], output_.Log());
  }
  ~ChildProcess() {
    if (pid_ > 0) Stop(SIGKILL);
    if (reader_.joinable()) reader_.join();
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  LogLines& Output() { return output_; }

  // The first line starting with `prefix`, waiting for it up to `limit`;
  // empty when the output ended or the limit passed without one.
  std::string WaitLine(std::string_view prefix, std::chrono::nanoseconds limit = kWaitLimit) {
    std::string found;
    output_.WaitFor(
        [&](const LogLines::Lines& lines) {
          for (const std::string& l : lines) {
            if (l.starts_with(prefix)) {
              found = l;
              return true;
            }
          }
          return !lines.empty() && lines.back() == kOutputEnded;
        },
        limit);
    return found;
  }

  // Sends `sig` and waits for the program to exit; returns its wait status
  // (-1 when it was not running).
  int Stop(int sig) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, sig);
    return Wait();
  }

  // Waits for the program to exit on its own; returns its wait status (-1
  // when it was not running). Bounded only by the program: use it for
  // programs that end by themselves.
  int Wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  static void readLines(int fd, util::Log log) {
    std::string pending;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) pending.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
        log.Line(std::string_view(pending).substr(0, nl));
      }
    }
    if (!pending.empty()) log.Line(pending);
    log.Line(kOutputEnded);
    ::close(fd);
  }

  pid_t pid_ = -1;
  LogLines output_;
  std::thread reader_;
};

}  // namespace lodestash::util::testing
