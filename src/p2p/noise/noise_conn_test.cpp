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
      {"frame shorter than its tag", [](Fixture&) { return Bytes{0x00, 0x05, 1, 2, 3, 4, 5}; },
       false},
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

// Reads the messages f.conn wrote until `total` plaintext bytes came;
// returns the plaintext and the wire size of each message.
std::pair<Bytes, std::vector<size_t>> ReadSealed(Fixture& f, size_t total) {
  noise::CipherState recv;
  recv.SetKey(Bytes(32, 8));
  Bytes got;
  std::vector<size_t> sizes;
  while (got.size() < total) {
    uint8_t len[2];
    if (!ReadExactly(Context::Background(), *f.raw, len).ok()) break;
    Bytes frame(len[0] << 8 | len[1]);
    if (!ReadExactly(Context::Background(), *f.raw, frame).ok()) break;
    sizes.push_back(frame.size());
    Bytes plain;
    EXPECT_TRUE(recv.DecryptTo({}, frame, plain).ok());
    got.insert(got.end(), plain.begin(), plain.end());
  }
  return {got, sizes};
}

Bytes Counting(size_t n, uint8_t seed = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + seed);
  return b;
}

TEST(NoiseConn, WritesSealTheirPiecesIntoMaximalFrames) {
  // Whatever the pieces, the wire carries their concatenation in messages
  // of the size this side writes, the last one shorter.
  constexpr size_t kW = kNoiseWritePlaintext + noise::kTagLen;
  struct Case {
    const char* name;
    std::vector<Bytes> parts;
    std::vector<size_t> sizes;
  };
  const std::vector<Case> cases = {
      {"one large write", {Counting(3 * kNoiseWritePlaintext + 100)}, {kW, kW, kW, 116}},
      {"a header and its payload",
       {Counting(12), Counting(65536, 1)},
       {kW, 12 + 65536 - kNoiseWritePlaintext + noise::kTagLen}},
      {"header and payload filling one message",
       {Counting(12), Counting(kNoiseWritePlaintext - 12, 2)},
       {kW}},
      {"small pieces and empty ones",
       {Counting(100), Bytes(), Counting(kNoiseWritePlaintext, 3), Bytes(), Counting(1, 4)},
       {kW, 117}},
      {"more than one batch", {Counting(9 * kNoiseWritePlaintext, 5)}, std::vector<size_t>(9, kW)},
  };
  for (const auto& c : cases) {
    Fixture f;
    std::vector<ByteView> views(c.parts.begin(), c.parts.end());
    Bytes all;
    for (const auto& p : c.parts) all.insert(all.end(), p.begin(), p.end());
    std::thread writer([&] { EXPECT_TRUE(f.conn->WriteV(Context::Background(), views).ok()); });
    auto [got, sizes] = ReadSealed(f, all.size());
    writer.join();
    EXPECT_EQ(got, all) << c.name;
    EXPECT_EQ(sizes, c.sizes) << c.name;
  }
}

TEST(NoiseConn, LargeReadsTakeEveryWholeMessageAtOnce) {
  Fixture f;
  Bytes a = Counting(1000), b = Counting(3000, 9), c = Counting(5, 3);
  Bytes wire;
  for (ByteView m : {ByteView(a), ByteView(), ByteView(b), ByteView(c)}) {
    Bytes frame = f.Frame(m);  // sealed in wire order: the nonce counts
    wire.insert(wire.end(), frame.begin(), frame.end());
  }
  f.Send(wire);
  // Room for the first two messages but not the third: one read returns
  // exactly those two, the next the third.
  Bytes buf(a.size() + b.size() + 2);
  auto n = f.Read(buf);
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(*n, a.size() + b.size());
  Bytes want = a;
  want.insert(want.end(), b.begin(), b.end());
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + *n), want);
  n = f.Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + *n), c);
}

TEST(NoiseConn, MessagesBeforeABadOneAreDeliveredThenTheFailureSticks) {
  Fixture f;
  Bytes wire = f.Frame(AsBytes("abc"));
  Bytes bad = f.Frame(AsBytes("def"));
  bad[4] ^= 1;
  wire.insert(wire.end(), bad.begin(), bad.end());
  f.Send(wire);
  Bytes buf(64);
  auto n = f.Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(AsString(ByteView(buf).first(*n)), "abc");
  for (int i = 0; i < 2; ++i) {
    n = f.Read(buf);
    ASSERT_FALSE(n.ok());
    EXPECT_TRUE(util::Is(n.error(), noise::ErrDecrypt)) << n.error().Message();
  }
}

}  // namespace
}  // namespace lodestash::p2p
