// Shared pieces of p2pctl's subcommands: JSON-lines output, building a host
// from the identity options, parsing peer addresses, waiting for a signal.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "p2p/host/host.h"
#include "util/error.h"
#include "util/flags.h"
#include "util/json.h"

namespace lodestash::p2pctl {

// The protocols `listen` serves.
inline constexpr const char* kStatProtocol = "/lodestash/1.0.0/stat";
inline constexpr const char* kBenchProtocol = "/bench/1.0.0";
inline constexpr const char* kSha256Protocol = "/sha256/1.0.0";

// Prints one JSON object as a line on standard output (thread-safe, flushed).
void Emit(json::Writer& w);
// {"event":"error","message":...}; returns exit status 1.
int Fail(const util::Error& err);

// The identity options every subcommand accepts: --seed HEX | --key FILE,
// and --security LIST, the security protocols in preference order
// ("noise,tls" by default; "tls" speaks TLS only).
struct IdentityFlags {
  std::string* seed;
  std::string* keyFile;
  std::string* security;
  explicit IdentityFlags(util::FlagSet& fs);
  // The 64-byte private key: from the seed, the key file, or random.
  util::Result<Bytes> Key() const;
  // The protocol IDs of --security ("/noise", "/tls/1.0.0").
  util::Result<std::vector<std::string>> Security() const;
};

// A log that prints each line as {"event":"log","message":...}.
util::Log LogEvents();

// What a host needs beyond its identity for NAT traversal.
struct NatOptions {
  // Relays to hold reservations with; each change of the reservations is
  // printed as {"event":"reserved","addrs":[...]} (the circuit addresses,
  // which peers dial with /p2p/<our peer id> appended).
  std::vector<p2p::AddrInfo> relays;
  // Serve as a relay, whatever the reachability.
  bool relayService = false;
  // The limit of each relayed connection when serving (zero: the default).
  p2p::ConnLimit relayLimit;
};

// Builds a host listening on `ip` (port 0 = ephemeral, no port claim), with
// the relay transport (circuit addresses can be dialled) and hole punching
// ({"event":"direct","peerId":...,"addr":...} when a relayed connection to
// a peer got a direct one).
util::Result<std::unique_ptr<p2p::Host>> MakeHost(const IdentityFlags& id, std::string ip, int port,
                                                  const NatOptions& nat = {});

// The options of the commands that dial one peer: --allow-limited (streams
// may ride a relay's limited connection) and --listen IP (where the dialling
// host listens; a hole punch needs a real interface, so circuit addresses
// make it 0.0.0.0 unless given).
struct ClientFlags {
  bool* allowLimited;
  std::string* listenIp;
  explicit ClientFlags(util::FlagSet& fs);
  std::string ListenIpFor(const p2p::AddrInfo& peer) const;
  p2p::StreamOptions Streams() const;
};

// "/ip4/.../tcp/N/p2p/<id>" as AddrInfo; the /p2p part is required.
util::Result<p2p::AddrInfo> ParsePeerAddr(const std::string& text);

// Parses flags that follow the positional arguments: `args` holds the
// arguments after the subcommand; the first `positional` are returned.
util::Result<std::vector<std::string>> ParseArgs(util::FlagSet& fs,
                                                 const std::vector<std::string>& args,
                                                 size_t positional);

// Blocks until SIGINT or SIGTERM.
void WaitForSignal();

// Median and the given percentile (0..1) of a sample.
double Percentile(std::vector<double> v, double p);

}  // namespace lodestash::p2pctl
