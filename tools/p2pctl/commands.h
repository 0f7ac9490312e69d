// p2pctl's subcommands. Each group lives in its own file; main.cpp holds the
// table that maps names to them.
#pragma once

#include <string>
#include <vector>

#include <chrono>
#include <memory>

#include "p2p/host/host.h"
#include "util/flags.h"
#include "util/flags.h"

namespace lodestash::p2pctl {

// cmd_listen.cpp
int RunListen(const std::vector<std::string>& args);
// Serves the test protocols (stat, bench, sha256) and prints peer events.
void ServeTestProtocols(p2p::Host& host);
void EmitListening(p2p::Host& host);
// {"event":prefix+"connected"|"identified"|"disconnected", ...}
void EmitPeerEvent(p2p::Host& host, const p2p::PeerEvent& ev, const char* prefix);

// cmd_client.cpp
int RunDial(const std::vector<std::string>& args);
int RunPing(const std::vector<std::string>& args);
int RunIdentify(const std::vector<std::string>& args);
int RunStreams(const std::vector<std::string>& args);
int RunSend(const std::vector<std::string>& args);
// Writes request + "\n" on a new stream, half-closes, returns the whole answer.
util::Result<std::string> RequestAnswer(const util::Context& ctx, p2p::Host& host,
                                        const p2p::PeerId& peer, const std::string& protocol,
                                        const std::string& request, p2p::StreamOptions o = {});

// cmd_bench.cpp
int RunBench(const std::vector<std::string>& args);
int RunLatency(const std::vector<std::string>& args);

// cmd_discovery.cpp
int RunProvide(const std::vector<std::string>& args);
int RunFindProvs(const std::vector<std::string>& args);
int RunMdns(const std::vector<std::string>& args);
// The --dht and --rendezvous DIR options of listen: registered on its flags,
// started on its host, stopped before the host closes.
class ListenDiscovery {
 public:
  explicit ListenDiscovery(util::FlagSet& fs);
  ~ListenDiscovery();
  util::Status Start(p2p::Host& host);
  void Stop();

 private:
  struct State;
  std::string* rendezvousDir_;
  bool* dht_;
  std::unique_ptr<State> state_;
};

// cmd_nat.cpp
// `autonat ADDR`: asks one AutoNAT server once whether it can dial us back.
int RunAutoNAT(const std::vector<std::string>& args);
// The NAT options of listen (--autonat, --autonat-private, --autonat-boot,
// --port-map, --port-map-private): registered on its flags, started on its
// host, stopped before the host closes. Reachability changes print
// {"event":"reachability",...}, mapped addresses {"event":"mapped","addrs":[...]}.
class ListenNat {
 public:
  explicit ListenNat(util::FlagSet& fs);
  ~ListenNat();
  util::Status Start(p2p::Host& host, util::Log log);
  void Stop();

 private:
  struct State;
  bool* autonat_;
  bool* autonatPrivate_;
  std::chrono::nanoseconds* autonatBoot_;
  bool* portMap_;
  bool* portMapPrivate_;
  std::unique_ptr<State> state_;
};

}  // namespace lodestash::p2pctl
