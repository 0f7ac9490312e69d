// The circuit relay v2 client: a Transport that reaches peers through relays
// and accepts the connections relays bring in.
//
//   auto t = std::make_shared<RelayTransport>(host, log);
//   host.AddTransport(t, {*Multiaddr::Parse("/p2p-circuit")});
//   host.Connect(ctx, *AddrInfo::Parse("/ip4/R/tcp/4001/p2p/<R>/p2p-circuit/p2p/<B>"));
//
// Dialling `<relay addr>/p2p/<R>/p2p-circuit[/p2p/<B>]`: connects directly to
// the relay (never through another relay), sends a hop CONNECT for B, and on
// OK hands the hop stream over as the raw connection, with the relay's limit
// (a relay that sends a limit makes the connection limited).
//
// Listening on "/p2p-circuit": serves the stop protocol. A relay's stop
// CONNECT that arrives over a direct connection is answered OK and its
// stream becomes an inbound raw connection naming the connecting peer (the
// handshake must prove it). At most kMaxPendingRelayed wait for the host's
// accept loop; beyond, and over relayed connections, the relay is told
// CONNECTION_FAILED / PERMISSION_DENIED. Refusals are logged rate-limited.
//
// The transport keeps a reference to the host: the host must outlive it,
// which it does when the transport is added to it. Thread-safe.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "p2p/core/stream.h"
#include "p2p/host/host.h"
#include "p2p/transport/transport.h"
#include "util/log.h"
#include "util/log_limiter.h"
#include "util/thread_annotations.h"

namespace lodestash::p2p::relay {

inline constexpr size_t kMaxPendingRelayed = 16;
// A stop CONNECT must arrive this soon after its stream opened.
inline constexpr util::Duration kStopReadTimeout = std::chrono::seconds(10);

// The byte stream of a hop or stop stream after the relay's OK, as a Conn.
// Close closes the stream (the far end sees the end, passed on by the relay).
class StreamConn final : public Conn {
 public:
  StreamConn(StreamPtr s, std::string local, std::string remote)
      : s_(std::move(s)), local_(std::move(local)), remote_(std::move(remote)) {}
  ~StreamConn() override { s_->Close(); }
  util::Result<size_t> Read(const util::Context& ctx, std::span<uint8_t> buf) override {
    return s_->Read(ctx, buf);
  }
  util::Status Write(const util::Context& ctx, ByteView data) override {
    return s_->Write(ctx, data);
  }
  void Close() override { s_->Close(); }
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

 private:
  StreamPtr s_;
  const std::string local_, remote_;
};

// "/p2p-circuit": where the relay transport listens.
Multiaddr CircuitListenAddr();
// Splits `<relay part>/p2p/<R>/p2p-circuit[/p2p/<B>]`: the relay's address
// info (its addresses may be empty) and B when given. Fails for anything
// else (no relay id, several circuits, something after B).
struct CircuitAddr {
  AddrInfo relay;
  std::optional<PeerId> target;
};
util::Result<CircuitAddr> ParseCircuitAddr(const Multiaddr& addr);

struct CircuitQueue;  // relayed connections waiting for the accept loop

class RelayTransport final : public Transport, public std::enable_shared_from_this<RelayTransport> {
 public:
  RelayTransport(Host& host, util::Log log);
  ~RelayTransport() override;

  std::string_view Name() const override { return "circuit"; }
  bool CanDial(const Multiaddr& addr) const override;
  util::Result<RawConn> Dial(const util::Context& ctx, const Multiaddr& addr,
                             const TransportDialOptions& opts) override;
  bool CanListen(const Multiaddr& addr) const override;
  // One listener at a time; it registers the stop handler on the host.
  util::Result<std::unique_ptr<Listener>> Listen(const Multiaddr& addr) override;

 private:
  void serveStop(const util::Context& life, StreamPtr s);

  Host& host_;
  util::LogLimiter limited_;
  std::mutex mu_;
  std::weak_ptr<CircuitQueue> queue_ GUARDED_BY(mu_);
};

}  // namespace lodestash::p2p::relay
