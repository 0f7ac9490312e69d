/*
 * Answers the platform calls with Linux and glibc facilities: /proc for the executable path and
 * the arguments, posix_spawn for children, termios for the hidden prompt. System errors are passed
 * on with their error number where the signature allows it; listing addresses and raising the
 * descriptor limit fall back to an empty list or a plain figure. Both ways of starting a child
 * hand its ID to a detached thread that waits for it. The prompt and its signal handler share one
 * saved terminal state, so prompts must not overlap.
 */
#include <errno.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/platform.h"

extern char** environ;

namespace lodestash::platform {

util::Result<uint64_t> FreeDiskSpace(const std::filesystem::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return util::SysError("statfs " + path.string(), errno);
  // f_bavail leaves out the blocks reserved for root and counts in units of f_frsize, not f_bsize:
  // 1,000 blocks of 4,096 bytes give 4,096,000.
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

int64_t CurrentPid() { return ::getpid(); }

bool ProcessExists(int64_t pid) {
  // kill reads 0 and negative IDs as process groups, and the cast below would cut larger values:
  // 2^40 would become 0, our own group.
  if (pid <= 0 || pid > INT32_MAX) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;  // it exists but belongs to someone else
}

util::Result<std::filesystem::path> ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return util::SysError("readlink /proc/self/exe", ec.value());
  auto resolved = std::filesystem::canonical(p, ec);
  if (ec) return util::SysError("resolve " + p.string(), ec.value());
  return resolved;
}

util::Result<std::vector<std::string>> CommandLineArgs() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return util::SysError("open /proc/self/cmdline", errno);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> words;
  size_t start = 0;
  // Each argument ends in a NUL, so an empty one still counts: "prog\0a b\0\0" moves start through
  // 0, 5, 9 and 10 and yields "prog", "a b" and "".
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    words.emplace_back(all, start, end - start);
    start = end + 1;
  }
  if (!words.empty()) words.erase(words.begin());  // the program name
  return words;
}

std::vector<std::string> Environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

namespace {

// Until it is waited for, an ended child stays a zombie that ProcessExists would still find. Only
// an interrupted wait is repeated.
void reapInBackground(pid_t pid) {
  std::thread([pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// Keeps the last entry of each name, in the order of the survivors.
std::vector<std::string> laterEntriesWin(const std::vector<std::string>& env) {
  std::set<std::string_view> seen;
  std::vector<const std::string*> kept;
  // Going backwards, the first sighting of a name is its last entry; the second loop turns the
  // order round again. {"A=1", "B=2", "A=3"} gives {"B=2", "A=3"}. An entry without '=' is its own
  // name.
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    std::string_view name(*it);
    name = name.substr(0, name.find('='));
    if (seen.insert(name).second) kept.push_back(&*it);
  }
  std::vector<std::string> out;
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) out.push_back(**it);
  return out;
}

}  // namespace

util::Result<int64_t> StartProcess(const ProcessSpec& process) {
  std::string program = process.program.string();
  std::vector<std::string> args = process.args;
  std::vector<std::string> env = laterEntriesWin(process.env);
  // argv and envp point into program, args and env, so those must stay unchanged until the spawn.
  std::vector<char*> argv = {program.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // The child changes folder before the program is executed, so a relative program path is
  // resolved from workingDir. An empty workingDir keeps our folder.
  if (!process.workingDir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, process.workingDir.c_str());
  }
  pid_t pid;
  // posix_spawn (not posix_spawnp): the path is used as given.
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number instead of setting errno. The pid is valid only on
  // success, so the reaper starts after this check.
  if (rc != 0) return util::SysError("start " + program, rc);
  reapInBackground(pid);
  return static_cast<int64_t>(pid);
}

std::vector<std::string> LocalAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    if (seen.insert(text).second) out.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

bool StdinIsConsole() { return ::isatty(STDIN_FILENO) == 1; }

namespace {

// The terminal settings to put back if the user interrupts the prompt, so
// that the shell does not stay without echo.
struct termios gSavedTerm;

// The signal is blocked while its handler runs, so the raised one takes effect on return and the
// process then ends by that signal.
void restoreTermAndReraise(int sig) {
  ::tcsetattr(STDIN_FILENO, TCSANOW, &gSavedTerm);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

util::Result<std::string> ReadLineNoEcho(size_t maxBytes) {
  struct termios old {};
  if (::tcgetattr(STDIN_FILENO, &old) != 0) return util::SysError("tcgetattr", errno);
  // Must be filled before the handlers are installed, since a signal may arrive right after.
  gSavedTerm = old;
  struct sigaction sa {
  }, oldInt{}, oldTerm{};
  sa.sa_handler = restoreTermAndReraise;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, &oldInt);
  ::sigaction(SIGTERM, &sa, &oldTerm);
  struct termios quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // Line mode leaves the usual editing keys to the terminal, ISIG keeps Ctrl-C working, and ICRNL
  // turns the carriage return of Enter into the line feed that ends the loop.
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) {
    int err = errno;
    ::sigaction(SIGINT, &oldInt, nullptr);
    ::sigaction(SIGTERM, &oldTerm, nullptr);
    return util::SysError("tcsetattr", err);
  }

  std::string line;
  // Failures inside the loop are kept here rather than returned, so that each way out of it passes
  // the restoring of terminal and handlers below.
  std::optional<util::Error> err;
  for (;;) {
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = util::SysError("read", errno);
      break;
    }
    if (n == 0) {
      if (line.empty()) err = util::Error::New("EOF");
      break;
    }
    if (c == '\n') break;
    if (c == '\r') continue;
    if (c == '\b') {
      if (!line.empty()) line.pop_back();
      continue;
    }
    // Checked before appending, so a line of exactly maxBytes passes: with 3, "abc" is returned
    // and "abcd" fails at the d.
    if (line.size() >= maxBytes) {
      err = util::Error::New("line too long");
      break;
    }
    line += c;
  }
  ::tcsetattr(STDIN_FILENO, TCSANOW, &old);
  ::sigaction(SIGINT, &oldInt, nullptr);
  ::sigaction(SIGTERM, &oldTerm, nullptr);
  if (err) return *err;
  return line;
}

util::Status OpenBrowser(std::string_view url) {
  std::string u(url);
  std::vector<char*> argv = {const_cast<char*>("xdg-open"), u.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The opener's chatter does not belong on our console.
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null",
                                     fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  }
  pid_t pid;
  int rc = ::posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return util::SysError("start xdg-open", rc);
  // Reap the opener when it ends so no zombie is left behind.
  reapInBackground(pid);
  return util::Ok();
}

std::filesystem::path TempDir() {
  const char* t = std::getenv("TMPDIR");
  if (t && *t) return t;
  return "/tmp";
}

size_t RaiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  // The soft limit may be raised up to the hard one without privileges: 1,024 under a hard limit
  // of 4,096 becomes 4,096. If setting it fails, rl keeps the old values and the old limit is
  // returned.
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit want = rl;
    // An unlimited hard limit still has the kernel's ceiling.
    want.rlim_cur = rl.rlim_max == RLIM_INFINITY ? 1u << 20 : rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
  }
  return rl.rlim_cur == RLIM_INFINITY ? 1u << 20 : static_cast<size_t>(rl.rlim_cur);
}

void ReleaseFreeMemory() { ::malloc_trim(0); }

}  // namespace lodestash::platform
