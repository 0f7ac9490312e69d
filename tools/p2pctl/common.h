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

// Builds a host listening on `ip` (port 0 = ephemeral, no port claim).
util::Result<std::unique_ptr<p2p::Host>> MakeHost(const IdentityFlags& id, std::string ip,
                                                  int port);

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
