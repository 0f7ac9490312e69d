#include "p2p/noise/noise_conn.h"

#include <gtest/gtest.h>

#include <thread>

#include "p2p/testing/pipe_conn.h"

namespace lodestash::p2p {
namespace {

using util::Context;

// A NoiseConn reading from one end of a pipe, and the raw other end on which
// the test writes frames sealed with the matching key.
struct Fixture {
  std::unique_ptr<NoiseConn> conn;
  ConnPtr raw;
  noise::CipherState peerSend;

  Fixture() {
    auto [a, b] = NewPipeConnPair();
    Bytes key(32, 7);
    noise::CipherState send, recv;
    send.SetKey(Bytes(32, 8));
    recv.SetKey(key);
    peerSend.SetKey(key);
    conn = std::make_unique<NoiseConn>(std::move(a), std::move(send), std::move(recv));
    raw = std::move(b);
  }
  Bytes Frame(ByteView plain) {
    size_t len = plain.size() + noise::kTagLen;
    Bytes out{static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
    EXPECT_TRUE(peerSend.EncryptTo({}, plain, out).ok());
    return out;
  }
  void Send(const Bytes& wire) { ASSERT_TRUE(raw->Write(Context::Background(), wire).ok()); }
  util::Result<size_t> Read(Bytes& buf) { return conn->Read(Context::Background(), buf); }
};

TEST(NoiseConn, ReassemblesFramesAndSkipsEmptyOnes) {
  Fixture f;
  Bytes wire = f.Frame(AsBytes("hello "));
  Bytes empty = f.Frame({});
  Bytes world = f.Frame(AsBytes("world"));
  wire.insert(wire.end(), empty.begin(), empty.end());
  wire.insert(wire.end(), world.begin(), world.end());
  // Delivered a byte at a time: frames span many raw reads.
  for (uint8_t b : wire) f.Send(Bytes{b});
  f.raw->Close();
  std::string got;
  Bytes buf(4);
  for (;;) {
    auto n = f.Read(buf);
    if (!n.ok()) {
      EXPECT_TRUE(util::Is(n.error(), ErrEndOfStream)) << n.error().Message();
      break;
    }
    got.append(AsString(ByteView(buf).first(*n)));
  }
  EXPECT_EQ(got, "hello world");
}

TEST(NoiseConn, BadFramesAreFatal) {
  struct Case {
    const char* name;
    std::function<Bytes(Fixture&)> wire;
    bool closeAfter;
  };
  const std::vector<Case> cases = {
      {"tampered ciphertext",
       [](Fixture& f) {
         Bytes w = f.Frame(AsBytes("data"));
         w[3] ^= 0x40;
         return w;
       },
       false},
      {"frame shorter than its tag", [](Fixture&) { return Bytes{0x00, 0x05, 1, 2, 3, 4, 5}; }, false},
      {"frame cut off by the end of the stream",
       [](Fixture& f) {
         Bytes w = f.Frame(AsBytes("data"));
         w.resize(w.size() - 3);
         return w;
       },
       true},
      {"replayed frame (wrong nonce)",
       [](Fixture& f) {
         Bytes w = f.Frame(AsBytes("a"));
         Bytes again = w;
         w.insert(w.end(), again.begin(), again.end());
         return w;
       },
       false},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.Send(c.wire(f));
    if (c.closeAfter) f.raw->Close();
    Bytes buf(64);
    util::Result<size_t> n = f.Read(buf);
    if (n.ok()) n = f.Read(buf);  // the replay case: first frame is fine
    ASSERT_FALSE(n.ok()) << c.name;
    // A broken frame is never taken for the peer's clean end.
    EXPECT_FALSE(util::Is(n.error(), ErrEndOfStream)) << c.name;
    // The failure sticks: later reads fail too.
    EXPECT_FALSE(f.Read(buf).ok()) << c.name;
  }
}

TEST(NoiseConn, LargeWritesSplitIntoMaximalFrames) {
  Fixture f;
  // The receiving side of f.conn's writes.
  noise::CipherState recv;
  recv.SetKey(Bytes(32, 8));
  Bytes payload(3 * kNoiseMaxPlaintext + 100);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
  std::thread writer([&] { ASSERT_TRUE(f.conn->Write(Context::Background(), payload).ok()); });
  Bytes got;
  std::vector<size_t> sizes;
  while (got.size() < payload.size()) {
    uint8_t len[2];
    ASSERT_TRUE(ReadExactly(Context::Background(), *f.raw, len).ok());
    Bytes frame(len[0] << 8 | len[1]);
    ASSERT_TRUE(ReadExactly(Context::Background(), *f.raw, frame).ok());
    sizes.push_back(frame.size());
    Bytes plain;
    ASSERT_TRUE(recv.DecryptTo({}, frame, plain).ok());
    got.insert(got.end(), plain.begin(), plain.end());
  }
  writer.join();
  EXPECT_EQ(got, payload);
  EXPECT_EQ(sizes, (std::vector<size_t>{65535, 65535, 65535, 116}));
}

}  // namespace
}  // namespace lodestash::p2p
