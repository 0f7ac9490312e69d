// p2pctl: a developer tool that drives this program's libp2p host from the
// command line, for interop tests and benchmarks. Output is JSON lines, each
// an object with an "event" member.
//
// Every host can dial circuit addresses (/ip4/R/tcp/P/p2p/<relay>/p2p-circuit/
// p2p/<peer>) and punches holes: a hole punch across two NATs is
//   relay$  p2pctl listen --relay-service
//   B$      p2pctl listen --relay /ip4/R/tcp/P/p2p/<relay>     -> "reserved"
//   A$      p2pctl send <B's reserved addr>/p2p/<B> /sha256/1.0.0 --mib 64
// A and B print {"event":"direct",...} once the relayed connection got a
// direct one; the 64 MiB then go over it.
//
// To add a subcommand group, put it in its own cmd_<group>.cpp, declare its
// entry points in commands.h and add them to kCommands below.
#include <signal.h>

#include <cstdio>
#include <functional>
#include <string_view>

#include "p2pctl/commands.h"

namespace {

struct Command {
  std::string_view name;
  std::string_view usage;
  std::function<int(const std::vector<std::string>&)> run;
};

const Command kCommands[] = {
    {"listen",
     "listen [--port N] [--seed HEX | --key FILE] [--security noise,tls] [--dht] [--rendezvous "
     "DIR] [--relay ADDR,...] [--relay-service [--relay-limit-bytes N] [--relay-limit-seconds N]] "
     "[--autonat [--autonat-private]] [--port-map]",
     lodestash::p2pctl::RunListen},
    {"dial", "dial ADDR PROTOCOL JSON [--allow-limited] [--listen IP]", lodestash::p2pctl::RunDial},
    {"ping", "ping ADDR [--count N]", lodestash::p2pctl::RunPing},
    {"identify", "identify ADDR [--hold-ms N]", lodestash::p2pctl::RunIdentify},
    {"streams", "streams ADDR PROTOCOL JSON [--count N]", lodestash::p2pctl::RunStreams},
    {"send", "send ADDR PROTOCOL [--mib N | --kib N] [--allow-limited] [--listen IP]",
     lodestash::p2pctl::RunSend},
    {"bench", "bench ADDR [--mib N | --kib N] [--runs R] [--allow-limited] [--listen IP]",
     lodestash::p2pctl::RunBench},
    {"latency", "latency ADDR [--count N]", lodestash::p2pctl::RunLatency},
    {"provide", "provide CID|TEXT [--port N] BOOTSTRAP...", lodestash::p2pctl::RunProvide},
    {"findprovs", "findprovs CID|TEXT [--count N] [--timeout-ms N] BOOTSTRAP...",
     lodestash::p2pctl::RunFindProvs},
    {"mdns", "mdns [--port N]", lodestash::p2pctl::RunMdns},
    {"autonat", "autonat ADDR [--listen-ip IP] [--port N] [--private]",
     lodestash::p2pctl::RunAutoNAT},
};

int Usage() {
  std::fputs("usage: p2pctl <command> [arguments]\ncommands:\n", stderr);
  for (const auto& c : kCommands)
    std::fprintf(stderr, "  %.*s\n", int(c.usage.size()), c.usage.data());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Signals are taken by sigwait in `listen`; block them before any thread starts.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  if (argc < 2) return Usage();
  std::string_view name = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  for (const auto& c : kCommands) {
    if (c.name == name) return c.run(args);
  }
  return Usage();
}
