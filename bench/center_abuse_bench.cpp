// The center under each attack of its abuse tests, run longer and measured:
// a real center process (`lodestash center` on loopback, ledger in a
// temporary folder), an honest box registering and reading its balance in a
// loop, and one attack at a time beside it, both from this process. For each
// attack one line: the bound that holds it, the center's resident memory
// before and at its peak, and the honest calls' median and slowest latency
// with the ratio to the same calls measured just before without the attack.
//
//   center_abuse_bench [lodestash binary] [seconds per attack]
//   (defaults: build/bin/lodestash, 5)
//
// bench-deps: lodestash_centerapi lodestash_http lodestash_crypto lodestash_util
// bench-main: own
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "centerapi/client.h"
#include "crypto/ed25519.h"
#include "http/client.h"
#include "util/base64.h"
#include "util/format.h"

using namespace lodestash;
using Clock = std::chrono::steady_clock;

namespace {

// The center's resident memory (VmRSS of the process).
size_t residentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The label is 6 characters long. stoull skips the blanks after it and stops at the unit, so
    // "VmRSS:  2048 kB" gives 2048 * 1024 = 2097152.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  // No such line, for instance because the process has ended. A peak kept with max is not
  // disturbed by the 0.
  return 0;
}

// Opens a blocking connection to the loopback address. The caller owns the descriptor and must
// close it; -1 means that no connection came up and nothing is left open.
int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// send may take only part of the data, so it goes on with the remainder until nothing is left.
// MSG_NOSIGNAL turns a connection closed by the center into an error here; without it SIGPIPE
// would end the whole bench.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads and throws away until the other side closes or an error comes.
void drain(int fd) {
  char buf[65536];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

// Failed rounds are part of calls as well as of failures. Without a single call both times stay 0,
// which main checks before it divides.
struct Latencies {
  double p50 = 0, max = 0;
  size_t calls = 0, failures = 0;
};

// The honest box: register, then balance, over and over, until `stop`.
Latencies honest(const std::string& url, std::atomic<bool>& stop, double seconds) {
  // A new key per run, so every measurement registers an account of its own; later rounds of the
  // same run register that account again.
  centerapi::Client box(url, *crypto::NewSigningKey());
  std::vector<double> ms;
  size_t failures = 0;
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  // Looked at only between rounds, so a round under way at the end is still finished and counted,
  // however slow it was.
  while (!stop && Clock::now() < end) {
    // One limit of 60 s for the two calls of a round together.
    auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), std::chrono::seconds(60));
    auto t0 = Clock::now();
    // One sample covers both calls. When the registration fails the balance isn't asked for, but
    // the time spent still goes into the figures, so slow failures aren't hidden.
    bool ok = box.Register(ctx).ok() && box.Balance(ctx, box.Pubkey()).ok();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!ok) ++failures;
  }
  Latencies l;
  l.calls = ms.size();
  l.failures = failures;
  if (!ms.empty()) {
    std::sort(ms.begin(), ms.end());
    // The middle of the sorted samples, index 2 of 5; with an even number the upper of the two in
    // the middle.
    l.p50 = ms[ms.size() / 2];
    l.max = ms.back();
  }
  return l;
}

// One attack and how the table names it. run is called on its own thread and must return soon
// after stop is set, because main joins it before the next attack.
struct Attack {
  const char* name;
  const char* bound;
  // Runs until `stop`; returns a note on what the attacker saw.
  std::function<std::string(int port, std::atomic<bool>&)> run;
};

// Sends one JSON body and gives back a short text for the notes: the status with the first 60
// bytes of the answer, or the error message when no answer came. The limit of 120 s also bounds
// how long a request can hold up the end of an attack.
std::string post(const std::string& url, const std::string& body) {
  auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), std::chrono::seconds(120));
  auto r =
      http::Do(ctx, http::ClientRequest{"POST", url, {{"Content-Type", "application/json"}}, body});
  if (!r) return r.error().Message();
  return std::to_string(r->status) + " " + r->body.substr(0, 60);
}

}  // namespace

int main(int argc, char** argv) {
  std::string bin = argc > 1 ? argv[1] : "build/bin/lodestash";
  double seconds = argc > 2 ? std::atof(argv[2]) : 5;
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  // Up to the hard limit, since one attack holds 2000 sockets open in this process. It is done
  // before the fork, so the center inherits the same limit and has room for its ends.
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);

  auto dir =
      std::filesystem::temp_directory_path() / ("center-abuse-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // A free port for the center; its output (every log line) goes to a file.
  int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one, and getsockname then tells which. The probe
  // socket is closed again to let the center bind that port.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(probe);
  std::string out = (dir / "center.out").string();
  // Forked before main starts any thread of its own, so the child is a plain copy that only has to
  // set up its output and run the program.
  pid_t center = ::fork();
  if (center == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    // Everything the center writes goes below this folder; the ledger size and the log sizes are
    // read from it further down.
    std::string data = (dir / "data").string(), p = std::to_string(port);
    ::execl(bin.c_str(), bin.c_str(), "center", "-data", data.c_str(), "-http-port", p.c_str(),
            "-p2p-port", "0", "-bootstrap-grant", "1000000000", nullptr);
    // Reached only when execl fails. _exit ends the child without running the parent's exit
    // handlers or flushing its copied buffers, and the parent's wait below notices the end.
    _exit(127);
  }
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  // Polls the output every 50 ms for about 30 s. An early exit of the center is noticed through
  // waitpid, so a wrong binary path fails quickly and not after the full wait.
  for (int i = 0;; ++i) {
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // This text marks the center as ready and has to match what it prints on start.
    if (text.find("lodestash center: http://") != std::string::npos) break;
    if (i > 600 || ::waitpid(center, nullptr, WNOHANG) == center) {
      std::fprintf(stderr, "the center did not start: %s\n", text.c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // They run in this order against one and the same center, so accounts, used grants and tickets
  // of an earlier attack are still there for the later ones.
  std::vector<Attack> attacks = {
      {"fresh keys self-register from one address, in a loop",
       "bootstrap grant: 3 per address a day (the honest box shares it), 1000 a day in all; later "
       "accounts get 0",
       [&url](int, std::atomic<bool>& stop) {
         size_t accounts = 0, granted = 0, failed = 0;
         int64_t tokens = 0;
         auto t0 = Clock::now();
         while (!stop) {
           // A new key each time makes a new account each time, which is what the grant limit has
           // to hold against.
           centerapi::Client sybil(url, *crypto::NewSigningKey());
           auto r = sybil.Register(util::Context::Background());
           if (!r) {
             ++failed;
             continue;
           }
           ++accounts;
           // The account is made either way; only a balance above 0 shows that it also got a
           // grant.
           if (r->spendable > 0) ++granted;
           tokens += r->spendable;
         }
         double s = std::chrono::duration<double>(Clock::now() - t0).count();
         return fmt::format("{} accounts ({:.0f}/s), {} granted, {} tokens minted, {} failed",
                            accounts, accounts / s, granted, tokens, failed);
       }},
      {"2000 connections send 1 byte and stall",
       "no thread per waiting connection; head deadline 30 s; cap 10000 (oldest waiter closed)",
       [](int port, std::atomic<bool>& stop) {
         std::vector<int> fds;
         for (int i = 0; i < 2000; ++i) {
           int fd = connectTo(port);
           // Stops at the first connection that fails; the note gives the number that were opened.
           if (fd < 0) break;
           // One byte of a request line and nothing more, so the center keeps waiting for a
           // request head that never gets complete.
           sendAll(fd, "P");
           fds.push_back(fd);
         }
         while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
         for (int fd : fds) ::close(fd);
         return std::to_string(fds.size()) + " held open";
       }},
      {"3 parallel 16 MB bodies of '[' to register", "depth 128",
       [&url](int, std::atomic<bool>& stop) {
         // 16 MiB of opening brackets would be 16,777,216 levels deep, against a bound of 128.
         std::string body(16u << 20, '[');
         std::string seen;
         size_t n = 0;
         // stop is checked between rounds only, so the attack ends after the three requests under
         // way are answered.
         while (!stop) {
           std::vector<std::thread> ts;
           for (int i = 0; i < 3; ++i) {
             ts.emplace_back([&, i] {
               auto r = post(url + "/api/v1/accounts/register", body);
               // Only the first thread writes seen, and it is read after the join, so it needs no
               // lock.
               if (i == 0) seen = r;
             });
           }
           for (auto& t : ts) t.join();
           n += 3;
         }
         return std::to_string(n) + " sent, answered " + seen;
       }},
      {"3 parallel 16 MB bodies of '{},' to register", "16 B per body byte + 1 MiB",
       [&url](int, std::atomic<bool>& stop) {
         std::string body = "[";
         while (body.size() < (16u << 20)) body += "{},";
         // The loop leaves a comma at the end, and turning it into a bracket makes the JSON valid:
         // "[{},{}," becomes "[{},{}]". The body comes to exactly 16 MiB with 5,592,405 empty
         // objects, so the cost lies in the parsed values and not in the depth. The bound allows
         // 16 * 16 + 1 = 257 MiB for it.
         body.back() = ']';
         std::string seen;
         size_t n = 0;
         while (!stop) {
           std::vector<std::thread> ts;
           for (int i = 0; i < 3; ++i) {
             ts.emplace_back([&, i] {
               auto r = post(url + "/api/v1/accounts/register", body);
               if (i == 0) seen = r;
             });
           }
           for (auto& t : ts) t.join();
           n += 3;
         }
         return std::to_string(n) + " sent, answered " + seen;
       }},
      {"5 MB attachments to one ticket, and its listing, in a loop",
       "20 MiB of attachments and 200 messages per ticket; answers carry no attachment data",
       [&url](int, std::atomic<bool>& stop) {
         centerapi::Client user(url, *crypto::NewSigningKey());
         auto ctx = util::Context::Background();
         if (!user.Register(ctx).ok()) return std::string("register failed");
         // The largest multiple of 3 within 5 MiB, so the base64 text has no padding: 5242878 / 3
         // * 4 = 6990504 characters.
         std::string data(5242878, 'x');
         centerapi::AttachmentInfo big{"s.png", "image/png", util::Base64Encode(AsBytes(data))};
         auto t = user.CreateTicket(ctx, "stuck", "see", big);
         if (!t) return "create failed: " + t.error().Message();
         // Starts at 1 because the ticket itself was opened with an attachment.
         size_t accepted = 1, refused = 0, lists = 0;
         while (!stop) {
           auto r = user.AddTicketMessage(ctx, t->ticket.id, "again", big);
           // A refusal doesn't end the loop: once the ticket is full, it goes on to measure what
           // refusing and listing cost.
           r ? ++accepted : ++refused;
           // The box lists its tickets (each attachment fetched on its own).
           if (user.MyTickets(ctx).ok()) ++lists;
         }
         return std::to_string(accepted) + " attachments accepted, " + std::to_string(refused) +
                " refused, " + std::to_string(lists) + " listings";
       }},
      {"one account opens tickets with 5 MB attachments, in a loop",
       "per account 5 open tickets and 64 MiB; 4 GiB in all; warned at 80% and 90% of the map",
       [&url, &dir](int, std::atomic<bool>& stop) {
         centerapi::Client user(url, *crypto::NewSigningKey());
         auto ctx = util::Context::Background();
         if (!user.Register(ctx).ok()) return std::string("register failed");
         std::string data(5242878, 'x');
         centerapi::AttachmentInfo big{"s.png", "image/png", util::Base64Encode(AsBytes(data))};
         // Gives 0 when the size can't be read. The error code keeps file_size from throwing,
         // which on this thread would end the bench.
         auto ledgerBytes = [&] {
           std::error_code ec;
           auto n = std::filesystem::file_size(dir / "data" / "ledger.mdb", ec);
           return ec ? uintmax_t{0} : n;
         };
         // Read after the registration, so the growth is that of the tickets.
         uintmax_t before = ledgerBytes();
         size_t accepted = 0, refused = 0;
         std::string lastRefusal;
         auto t0 = Clock::now();
         while (!stop) {
           auto r = user.CreateTicket(ctx, "stuck", "see", big);
           if (r) {
             ++accepted;
           } else {
             ++refused;
             // Only the latest reason is kept, cut to 60 characters for the table.
             lastRefusal = r.error().Message().substr(0, 60);
           }
         }
         // The rate is over the whole loop, refused tries included. What is stored counts the
         // base64 text, about 6.67 MiB a ticket, so 3 accepted tickets give 20 MiB.
         double s = std::chrono::duration<double>(Clock::now() - t0).count();
         // The file reuses pages freed by earlier rows, so its growth can
         // understate what was stored: both are told.
         double stored = static_cast<double>(accepted * big.data_base64.size()) / (1 << 20);
         double grown = static_cast<double>(ledgerBytes() - before) / (1 << 20);
         return fmt::format(
             "{} tickets accepted, {} refused ({}); {:.0f} MiB stored ({:.1f} MiB/s), ledger "
             "file +{:.0f} MiB",
             accepted, refused, lastRefusal, stored, stored / s, grown);
       }},
      {"forged small-order signatures to register", "refused before the ledger (401)",
       [&url](int, std::atomic<bool>& stop) {
         // Key and signature have the right lengths for Ed25519, 64 and 128 hex digits for 32 and
         // 64 bytes, and the time is the present one. So neither a wrong size nor an old timestamp
         // should be what gets the request refused. The body is built once and sent again
         // unchanged.
         std::string body = "{\"pubkey\":\"01" + std::string(62, '0') + "\",\"timestamp\":" +
                            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count()) +
                            ",\"signature\":\"01" + std::string(126, '0') + "\"}";
         size_t n = 0;
         std::string seen;
         while (!stop) {
           seen = post(url + "/api/v1/accounts/register", body);
           ++n;
         }
         return std::to_string(n) + " sent, answered " + seen;
       }},
      {"pipelined tiny requests on one connection",
       "200 lines then 20/s per client address, suppressed counted; log rotated at 4 MiB x 3",
       [](int port, std::atomic<bool>& stop) {
         int fd = connectTo(port);
         // Reads the answers while the requests go out. Otherwise they would fill the socket
         // buffers, the center would block on writing, and in the end so would sendAll here.
         std::thread reader([fd] { drain(fd); });
         std::string batch;
         // 200 requests in one buffer, sent without waiting for answers. Only batches sent in full
         // are counted.
         for (int i = 0; i < 200; ++i)
           batch += "GET /api/v1/official-nodes HTTP/1.1\r\nHost: x\r\n\r\n";
         size_t n = 0;
         while (!stop && sendAll(fd, batch)) n += 200;
         ::shutdown(fd, SHUT_WR);
         // Shutting down the sending side tells the center that no more requests come. It can then
         // answer what is left and close, which ends drain. The socket is closed only after the
         // reader is done with it.
         reader.join();
         ::close(fd);
         return std::to_string(n) + " requests sent";
       }},
  };

  std::printf("%-58s | %-34s | %19s | %22s | %22s | %s\n", "attack", "bound", "RSS before -> peak",
              "honest p50 ms (ratio)", "honest max ms (ratio)", "notes");
  for (const auto& a : attacks) {
    std::atomic<bool> none{false};
    // Measured anew before each attack, so what earlier attacks have left in the ledger weighs on
    // both sides of the ratio. none is never set; the time alone ends the run, after 2 s at most
    // plus the last round.
    Latencies base = honest(url, none, std::min(2.0, seconds));
    size_t rssBase = residentBytes(center);
    std::atomic<bool> stop{false};
    std::atomic<size_t> peak{rssBase};
    // Takes a reading every 20 ms, so a shorter peak can be missed. This thread alone writes peak,
    // so reading and storing it in two steps loses nothing.
    std::thread sampler([&] {
      while (!stop) {
        peak = std::max(peak.load(), residentBytes(center));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    std::string note;
    // note is written on this thread and read in main only after the join.
    std::thread attacker([&] { note = a.run(port, stop); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the attack is under way
    // A flag of its own, so the honest box runs its full time and stop is set only after it. The
    // attack therefore lasts as long as the measurement beside it.
    std::atomic<bool> never{false};
    Latencies under = honest(url, never, seconds);
    stop = true;
    attacker.join();
    sampler.join();
    // The ratio is to the figures without the attack: 6 ms against 2 ms prints 3.00x, and 0 stands
    // for a missing baseline. The bound is cut to 34 characters to keep the columns in line.
    std::printf(
        "%-58s | %-34.34s | %5zu -> %5zu MiB | %8.2f (%6.2fx)     | %8.1f (%7.2fx)     | "
        "%s; %zu honest calls, %zu failed\n",
        a.name, a.bound, rssBase >> 20, peak.load() >> 20, under.p50,
        base.p50 > 0 ? under.p50 / base.p50 : 0, under.max, base.max > 0 ? under.max / base.max : 0,
        note.c_str(), under.calls, under.failures);
    std::fflush(stdout);
  }
  uint64_t logBytes = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir / "data")) {
    // Matches by the start of the name, so rotated files that keep it are added in too.
    if (e.path().filename().string().rfind("center.log", 0) == 0) logBytes += e.file_size();
  }
  std::printf("center log files after the run: %llu bytes in all (rotated at 64 MiB, 3 kept)\n",
              static_cast<unsigned long long>(logBytes));
  ::kill(center, SIGTERM);
  ::waitpid(center, nullptr, 0);
  // Comes after the wait for the center's end, so nothing is writing to the folder any more.
  std::filesystem::remove_all(dir);
  return 0;
}
