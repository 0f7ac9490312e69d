// RawPeer: a remote peer that a test drives frame by frame, to attack a host
// the way no well-behaved peer would. It dials over TCP (from any loopback
// address), runs the real security and muxer upgrade, and then writes yamux
// frames by hand: streams it opens and never speaks on, floods of control
// frames, data it sends while never reading what the host answers.
//
//   auto raw = RawPeer::Dial(*host, 90);               // identity HostKey(90)
//   raw->SendBytes(RawPeer::Opens(1, 1000));           // 1000 silent streams
//   raw->Send({FrameType::Data, kFlagSyn, 2001, n}, RawPeer::Proposal(kPingProtocol));
//
//   auto silent = DialFrom(host->Addrs()[0], "127.0.0.2");  // never says a word
//
// Header only: a test using it links the host library. Not thread-safe: one
// thread drives a RawPeer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "p2p/core/multistream.h"
#include "p2p/host/host.h"
#include "p2p/host/upgrader.h"
#include "p2p/multiformats/varint.h"
#include "p2p/testing/local_host.h"
#include "p2p/transport/tcp_transport.h"
#include "p2p/yamux/yamux_frame.h"
#include "util/testing/deadline.h"

namespace lodestash::p2p::testing {

// A TCP connection to `to` (an /ip4/.../tcp/... address) leaving from
// `fromIp`: any 127.x.y.z address works on a Linux loopback, so a test can
// play peers at other addresses than the host it tests.
inline util::Result<std::unique_ptr<TcpConn>> DialFrom(const Multiaddr& to,
                                                       const std::string& fromIp) {
  auto port = to.TcpPort();
  auto host = to.Host();
  if (!port || !host) return util::Errorf("dial {}: not a TCP address", to);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return util::SysError("socket", errno);
  sockaddr_in local{}, remote{};
  local.sin_family = remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(*port));
  if (::inet_pton(AF_INET, fromIp.c_str(), &local.sin_addr) != 1 ||
      ::inet_pton(AF_INET, host->c_str(), &remote.sin_addr) != 1) {
    ::close(fd);
    return util::Errorf("dial {} from {}: bad address", to, fromIp);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    int e = errno;
    ::close(fd);
    return util::SysError(fmt::format("dial {} from {}", to, fromIp), e);
  }
  return TcpConn::Adopt(fd);
}

class RawPeer {
 public:
  // Dials `target` from `fromIp` with the identity HostKey(seed) and
  // upgrades the connection (the host then sees an ordinary peer). Throws
  // std::runtime_error when that fails, which gtest reports as a failure of
  // the running test.
  static std::unique_ptr<RawPeer> Dial(const Host& target, uint8_t seed,
                                       const std::string& fromIp = "127.0.0.1") {
    auto fail = [](const util::Error& e) -> std::unique_ptr<RawPeer> {
      throw std::runtime_error("raw peer: " + e.Message());
    };
    auto tcp = DialFrom(target.Addrs().front(), fromIp);
    if (!tcp) return fail(tcp.error());
    Bytes key = HostKey(seed);
    auto up = UpgradeOutbound(util::testing::TestDeadline(), std::move(*tcp), key, target.ID());
    if (!up) return fail(up.error());
    return std::unique_ptr<RawPeer>(new RawPeer(std::move(up->conn), key));
  }

  PeerId ID() const { return id_; }
  Conn& conn() { return *conn_; }

  // One frame, header and payload in one write.
  util::Status Send(const yamux::FrameHeader& h, ByteView payload = {}) {
    return SendBytes(Frame(h, payload));
  }
  // Frames encoded already (many at once go out fast).
  util::Status SendBytes(ByteView frames) {
    return conn_->Write(util::testing::TestDeadline(), frames);
  }

  static Bytes Frame(const yamux::FrameHeader& h, ByteView payload = {}) {
    auto hdr = yamux::EncodeHeader(h);
    Bytes out(hdr.begin(), hdr.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
  }
  // `count` bare stream opens (SYN, nothing else) from stream id `first` on.
  static Bytes Opens(uint32_t first, uint32_t count) {
    Bytes out;
    for (uint32_t i = 0; i < count; ++i) {
      auto f = Frame({yamux::FrameType::WindowUpdate, yamux::kFlagSyn, first + 2 * i, 0});
      out.insert(out.end(), f.begin(), f.end());
    }
    return out;
  }
  // The multistream header and a proposal of `protocol`, as a dialer sends
  // them at the start of a stream (or only the first `cut` bytes of that).
  static Bytes Proposal(std::string_view protocol, size_t cut = SIZE_MAX) {
    Bytes out;
    for (std::string_view m : {kMultistreamProtocol, protocol}) {
      AppendUvarint(out, m.size() + 1);
      out.insert(out.end(), m.begin(), m.end());
      out.push_back('\n');
    }
    if (out.size() > cut) out.resize(cut);
    return out;
  }
  // Reads what the host sent until it has answered a ping sent now: every
  // frame this peer sent before has then been handled. Answers the host's
  // keep-alive pings met on the way, so the host keeps the connection.
  util::Status Sync() {
    uint32_t opaque = 0x5eed0000u + ++syncs_;
    LS_TRY_STATUS(Send({yamux::FrameType::Ping, yamux::kFlagSyn, 0, opaque}));
    auto ctx = util::testing::TestDeadline();
    for (;;) {
      uint8_t hdr[yamux::kHeaderSize];
      LS_TRY_STATUS(ReadExactly(ctx, *conn_, hdr));
      LS_TRY(auto h, yamux::DecodeHeader(hdr));
      if (h.type == yamux::FrameType::Data) {
        Bytes skip(h.length);
        LS_TRY_STATUS(ReadExactly(ctx, *conn_, skip));
      } else if (h.type == yamux::FrameType::Ping && h.flags == yamux::kFlagSyn) {
        LS_TRY_STATUS(Send({yamux::FrameType::Ping, yamux::kFlagAck, 0, h.length}));
      } else if (h.type == yamux::FrameType::Ping && h.length == opaque) {
        return util::Ok();
      } else if (h.type == yamux::FrameType::GoAway) {
        return util::Errorf("host sent go away (code {})", h.length);
      }
    }
  }

  // A data frame opening stream `id` with `payload`.
  static Bytes OpenWith(uint32_t id, ByteView payload) {
    return Frame(
        {yamux::FrameType::Data, yamux::kFlagSyn, id, static_cast<uint32_t>(payload.size())},
        payload);
  }

 private:
  RawPeer(ConnPtr conn, const Bytes& key)
      : conn_(std::move(conn)),
        id_(PeerId::FromPublicKeyProto(MarshalEd25519PublicKey(Ed25519PublicFromPrivate(key)))) {}

  ConnPtr conn_;
  PeerId id_;
  uint32_t syncs_ = 0;
};

}  // namespace lodestash::p2p::testing
