// What the network benchmarks share: the loopback storage network (a real
// center, one official and two peer providers) run in a child process of
// its own, so that the figures of the measuring process (peak RSS, CPU) are
// the box's alone; generated upload streams and discarding sinks; and the
// process's memory figures.
//
//   int main(int argc, char** argv) {
//     if (argc == 5 && std::string(argv[1]) == "serve") return ServeNetMain(argv[2], argv[3],
//     argv[4]); ServedNet net = StartServedNet("my_bench", root, provDir, centerDir);
//     ... net.centerURL, net.peers (official first) ...
//     StopServedNet(net);
//   }
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "../tests/client/loopback_net.h"

namespace lodestash::bench {

using Clock = std::chrono::steady_clock;
inline constexpr size_t kMiB = size_t{1} << 20;

inline void must(const util::Status& st, const char* what) {
  if (!st) {
    std::fprintf(stderr, "%s: %s\n", what, st.error().Message().c_str());
    std::exit(1);
  }
}
template <class T>
T must(util::Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().Message().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

inline double mbps(size_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}
inline double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// kB from /proc/self/status ("VmRSS", "VmHWM").
inline long procStatusKB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key) + 1);
  }
  return -1;
}
// CPU seconds (user + system) of this process, or of its waited-for children.
inline double rusageCPU(int who) {
  struct rusage ru {};
  getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}
// Resets the peak RSS to the current RSS.
inline void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A stream of `n` pseudo-random bytes, made as it is read.
class GeneratedSource : public client::ByteSource {
 public:
  GeneratedSource(size_t n, uint64_t seed) : left_(n), x_(seed | 1) {}
  util::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (left_ == 0) return client::ErrEOF;
    size_t n = Fill(buf.first(std::min(buf.size(), left_)));
    left_ -= n;
    return n;
  }
  // Fills `buf` with the next bytes of the stream (ignoring its length).
  size_t Fill(std::span<uint8_t> buf) {
    for (size_t i = 0; i < buf.size(); i += 8) {
      x_ ^= x_ << 13;
      x_ ^= x_ >> 7;
      x_ ^= x_ << 17;
      std::memcpy(buf.data() + i, &x_, std::min<size_t>(8, buf.size() - i));
    }
    return buf.size();
  }

 private:
  size_t left_;
  uint64_t x_;
};

class DiscardSink : public client::ByteSink {
 public:
  util::Status Write(ByteView data) override {
    bytes += data.size();
    return util::Ok();
  }
  size_t bytes = 0;
};

struct ServedNet {
  pid_t pid = -1;
  int stdinFd = -1;  // closing it ends the child
  std::string centerURL;
  std::vector<p2p::AddrInfo> peers;  // official first
};

// The child's side: starts the network, runs `setup` on it, prints
// "READY <center URL> <peer ID> <addr> ..." and serves until standard input
// closes.
inline int ServeNetMain(const std::filesystem::path& root, const std::filesystem::path& provDir,
                        const std::filesystem::path& centerDir,
                        const std::function<void(client::testing::LoopbackNet&)>& setup = {}) {
  client::testing::NetOptions o;
  o.providerDir = provDir;
  o.centerDir = centerDir;
  auto net = must(client::testing::LoopbackNet::Start(root, o), "network");
  if (setup) setup(*net);
  std::string line = "READY " + net->center->URL();
  for (client::testing::ProviderBox* p : net->Providers()) {
    line += " " + p->ID() + " " + p->host->Addrs().front().ToString();
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

// Starts this program again as "<name> serve root provDir centerDir" and
// waits for its READY line.
inline ServedNet StartServedNet(const char* name, const std::filesystem::path& root,
                                const std::filesystem::path& provDir,
                                const std::filesystem::path& centerDir) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) std::exit(1);
  ServedNet s;
  s.pid = ::fork();
  if (s.pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    ::execl("/proc/self/exe", name, "serve", root.c_str(), provDir.c_str(), centerDir.c_str(),
            nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  s.stdinFd = in[1];
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  std::istringstream ss(line);
  std::string word, id, addr;
  ss >> word >> s.centerURL;
  if (word != "READY") {
    std::fprintf(stderr, "server did not start: %s\n", line.c_str());
    std::exit(1);
  }
  while (ss >> id >> addr) {
    p2p::AddrInfo info;
    info.id = must(p2p::PeerId::Parse(id), "peer id");
    info.addrs.push_back(must(p2p::Multiaddr::Parse(addr), "addr"));
    s.peers.push_back(std::move(info));
  }
  return s;
}

inline void StopServedNet(ServedNet& s) {
  ::close(s.stdinFd);
  int status = 0;
  ::waitpid(s.pid, &status, 0);
}

}  // namespace lodestash::bench
