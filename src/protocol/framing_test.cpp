/*
 * Drives the message framing over in-memory stream pairs: one side writes typed messages or raw
 * pieces, the other reads them, and the tests check the value, the error and whether the stream
 * was closed or reset. Raw pieces go in through a helper, so splits, stray bytes and early ends
 * can be chosen per case. Size limits are checked from three sides: an endless stream that counts
 * the bytes taken from it, the encoded size of large real messages, and values of exactly the
 * limit.
 */
#include "protocol/framing.h"

#include <gtest/gtest.h>

#include <thread>

#include "protocol/mem_stream_test_util.h"
#include "util/base64.h"

namespace lodestash::protocol {
namespace {

using testing::NewMemStreamPair;

// The context is made on the first call and then shared, so the ten seconds run across the whole
// test process and not per call. They turn a read that would wait forever into an error.
util::Context shortCtx() {
  static auto ctx = util::WithTimeout(util::Context::Background(), std::chrono::seconds(10));
  return ctx.first;
}

// Writes raw pieces from the asking side, then (optionally) half-closes.
void feed(testing::MemStream& s, const std::vector<std::string>& pieces, bool close) {
  // The tests feed first and read afterwards on the same thread, so the stream must hold what is
  // written before anyone reads. A failed ASSERT leaves only this function, not the test.
  for (const auto& p : pieces) {
    ASSERT_TRUE(s.Write(shortCtx(), AsBytes(p)));
  }
  if (close) {
    ASSERT_TRUE(s.CloseWrite());
  }
}

TEST(Framing, OneRequestOneResponsePerStream) {
  auto [asker, answerer] = NewMemStreamPair();
  // Each side waits for the other's message, so the answering side needs a thread of its own.
  std::thread server([answerer = answerer] {
    StatRequest req;
    ASSERT_TRUE(ReadRequest(shortCtx(), *answerer, &req));
    ASSERT_TRUE(WriteResponse(shortCtx(), *answerer, StatResponse{true, -1, 3, INT64_MAX, {}}));
  });
  ASSERT_TRUE(WriteRequest(shortCtx(), *asker, StatRequest{}));
  StatResponse resp;
  ASSERT_TRUE(ReadResponse(shortCtx(), *asker, &resp));
  server.join();
  EXPECT_TRUE(resp.Provider);
  // A number this large would come back changed if it passed through a double.
  EXPECT_EQ(resp.FreeBytes, INT64_MAX);
  EXPECT_TRUE(asker->ClosedByUs());
  EXPECT_TRUE(answerer->ClosedByUs());
  EXPECT_FALSE(answerer->ResetByUs());
}

TEST(Framing, RequestBytesOnTheWireEndWithLineFeedAndHalfClose) {
  auto [asker, answerer] = NewMemStreamPair();
  ASSERT_TRUE(WriteRequest(shortCtx(), *asker, StatRequest{}));
  uint8_t buf[16];
  auto n = answerer->Read(shortCtx(), buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "{}\n");
  // Only the half-close lets this read end; without it the read would wait for more bytes.
  auto end = answerer->Read(shortCtx(), buf);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(p2p::ErrEndOfStream));
}

TEST(Framing, ReadRequestTakesTheFirstValueWhateverArrivesAroundIt) {
  // 1 MiB becomes 1,398,104 base64 characters, so a fresh 64 KiB read buffer has to grow five
  // times to take them.
  std::string big(1 << 20, 'x');
  std::string b64 = util::Base64Encode(AsBytes(big));
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool close;
    std::string wantHash;
    size_t wantData;
  };
  // The split pieces join to {"hash":"x\"}{\\"}; a scan that took the escaped quote for the end of
  // the string would stop at the first closing brace. Where close is false, a reader that waited
  // for the end of the stream would not return in time.
  const Case cases[] = {
      // The value is answered at once: the stream stays open and more follows.
      {"extra bytes after the value", {"{\"hash\":\"a\"}\n{\"hash\":\"b\"} junk {{{"}, false, "a", 0},
      {"leading white space", {" \r\n\t{\"hash\":\"a\"}"}, false, "a", 0},
      {"split in single bytes with escapes and braces in strings",
       {"{", "\"ha", "sh\"", ":", "\"x\\", "\"}", "{\\\\", "\"}"}, false, "x\"}{\\", 0},
      {"a block in pieces", {"{\"hash\":\"h\",\"data\":\"", b64.substr(0, 70000), b64.substr(70000), "\"}"},
       false, "h", big.size()},
      {"null is an empty request", {"null"}, true, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // ReadRequest takes its limit from the stream's protocol, and store allows a request of block
    // size.
    auto [asker, answerer] = NewMemStreamPair(kProtocolStore);
    feed(*asker, c.pieces, c.close);
    StoreRequest req;
    ASSERT_TRUE(ReadRequest(shortCtx(), *answerer, &req));
    EXPECT_EQ(req.Hash, c.wantHash);
    EXPECT_EQ(req.Data.size(), c.wantData);
  }
}

TEST(Framing, ReadRequestFailures) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string wantError;
    const util::Error* wantIs = nullptr;  // the p2p layer's sentinel, when one applies
  };
  // The first three run out of input, the stray brace is refused by the scanner, and the last
  // three are complete JSON values that Decode refuses. An empty wantError leaves the error text
  // unchecked.
  const Case cases[] = {
      {"empty stream", {}, "EOF", &p2p::ErrEndOfStream},
      {"white space only", {"  \n"}, "EOF", &p2p::ErrEndOfStream},
      {"ends inside the value", {"{\"hash\":\"ab"}, "unexpected EOF", &p2p::ErrUnexpectedEof},
      {"cannot start a value", {"}{}"}, "invalid character '}' looking for beginning of value"},
      {"not an object", {"[1]"}, "json: cannot unmarshal array into an object"},
      {"wrong member type", {"{\"hash\":1}"}, ""},
      {"bare number", {"42"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [asker, answerer] = NewMemStreamPair();
    feed(*asker, c.pieces, true);
    HashRequest req;
    auto st = ReadRequest(shortCtx(), *answerer, &req);
    ASSERT_FALSE(st);
    if (!c.wantError.empty()) {
      EXPECT_EQ(st.error().Message(), c.wantError);
    }
    if (c.wantIs) {
      EXPECT_TRUE(st.error().Is(*c.wantIs));
    }
    // Only a stream that ended before any value reports the clean end.
    EXPECT_EQ(st.error().Is(p2p::ErrEndOfStream), c.wantIs == &p2p::ErrEndOfStream);
  }
}

// The start of a message and then filler without end, as a peer that never
// finishes its value sends it; counts the bytes taken from it.
class EndlessStream : public p2p::Stream {
 public:
  EndlessStream(std::string protocol, std::string prefix)
      : protocol_(std::move(protocol)), prefix_(std::move(prefix)) {}
  util::Result<size_t> Read(const util::Context&, std::span<uint8_t> buf) override {
    for (auto& b : buf) {
      b = served_ < prefix_.size() ? prefix_[served_] : 'A';
      ++served_;
    }
    return buf.size();
  }
  util::Status Write(const util::Context&, ByteView) override { return util::Ok(); }
  util::Status CloseWrite() override { return util::Ok(); }
  void Close() override {}
  void Reset() override {}
  p2p::PeerId RemotePeer() const override { return {}; }
  std::string Protocol() const override { return protocol_; }
  std::string RemoteAddr() const override { return ""; }
  size_t Served() const { return served_; }

 private:
  const std::string protocol_, prefix_;
  size_t served_ = 0;
};

// Each side reads each exchange's messages up to that exchange's limit in
// its direction, and not one byte further.
TEST(Framing, EachExchangeReadsUpToItsOwnLimitInEachDirection) {
  struct Case {
    const char* protocol;
    bool request;  // read by the answering side, else by the asking side
    size_t want;
  };
  // Only the direction that carries a block or a root index has the larger limit; the unknown
  // protocol in the last row gets the small one.
  const Case cases[] = {
      {kProtocolStat, true, kSmallMessageBytes},
      {kProtocolStat, false, kSmallMessageBytes},
      {kProtocolReserve, true, kSmallMessageBytes},
      {kProtocolReserve, false, kSmallMessageBytes},
      {kProtocolStore, true, kBlockMessageBytes},
      {kProtocolStore, false, kSmallMessageBytes},
      {kProtocolRetrieve, true, kSmallMessageBytes},
      {kProtocolRetrieve, false, kBlockMessageBytes},
      {kProtocolDelete, true, kSmallMessageBytes},
      {kProtocolDelete, false, kSmallMessageBytes},
      {kProtocolRootIndexStore, true, kRootIndexMessageBytes},
      {kProtocolRootIndexStore, false, kSmallMessageBytes},
      {kProtocolRootIndexFetch, true, kSmallMessageBytes},
      {kProtocolRootIndexFetch, false, kRootIndexMessageBytes},
      {"/other/1.0.0", true, kSmallMessageBytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.protocol) + (c.request ? " request" : " response"));
    // The prefix opens a string that the filler never closes, so only the limit can stop the read.
    // The reader's last buffer is exactly the limit in size, and once it is full the reader gives
    // up without reading again, hence the exact count.
    EndlessStream s(c.protocol, "{\"data\":\"");
    // Decoding never starts, so the message type does not matter here.
    OKResponse msg;
    auto st = c.request ? ReadRequest(shortCtx(), s, &msg) : ReadResponse(shortCtx(), s, &msg);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrMessageTooLarge)) << st.error().Message();
    EXPECT_EQ(s.Served(), c.want);
  }
}

TEST(Framing, LimitsFitTheLargestLegitimateMessages) {
  StoreRequest store{std::string(64, 'f'), Bytes(kMaxBlockBytes, 0xff)};
  RetrieveResponse retrieve{true, Bytes(kMaxBlockBytes, 0xff), ""};
  EXPECT_LE(Encode(store).size(), kBlockMessageBytes);
  EXPECT_LE(Encode(retrieve).size(), kBlockMessageBytes);
  // The margin is room for members, not for data: a block a little over
  // 3 KiB too large no longer fits.
  store.Data.resize(kMaxBlockBytes + 3 * 1024 + 100);
  // 3,172 more bytes add about 4,230 base64 characters, so the room left beside a full block must
  // be smaller than that.
  EXPECT_GT(Encode(store).size(), kBlockMessageBytes);

  StatResponse stat{true, INT64_MAX, INT64_MAX, INT64_MAX, Bytes(32, 0xff)};
  ReserveResponse reserve{false, std::string(4096, 'e'), INT64_MAX};
  for (const auto& text : {Encode(stat), Encode(reserve), Encode(OKResponse{false, std::string(8192, 'e')}),
                           Encode(RootIndexFetchRequest{Bytes(32, 0xff)})}) {
    EXPECT_LE(text.size(), kSmallMessageBytes) << text.substr(0, 40);
  }
}

// A value of exactly the limit is read; one byte more is refused.
TEST(Framing, ReadMessageTakesAValueOfExactlyTheLimit) {
  // With fresh buffers, 16 gets one of just that size, 64 KiB fills the first exactly, one byte
  // more makes it grow by a single byte, and 300,000 passes through 131,072 and 262,144 before the
  // cap.
  for (size_t limit : {size_t{16}, size_t{64} << 10, (size_t{64} << 10) + 1, size_t{300000}}) {
    SCOPED_TRACE(limit);
    std::string value = "\"" + std::string(limit - 2, 'x') + "\"";
    {
      auto [asker, answerer] = NewMemStreamPair();
      // The line feed lies past the limit, but the closing quote already ends the value, so the
      // reader does not need it.
      feed(*asker, {value, "\n"}, true);
      auto raw = ReadMessage(shortCtx(), *answerer, limit);
      ASSERT_TRUE(raw.ok()) << raw.error().Message();
      EXPECT_EQ(raw->Text().size(), limit);
    }
    {
      auto [asker, answerer] = NewMemStreamPair();
      feed(*asker, {value, "\n"}, true);
      auto raw = ReadMessage(shortCtx(), *answerer, limit - 1);
      ASSERT_FALSE(raw.ok());
      EXPECT_TRUE(raw.error().Is(ErrMessageTooLarge));
    }
  }
}

TEST(Framing, ReadResponseClosesTheStreamEvenWhenDecodingFails) {
  auto [asker, answerer] = NewMemStreamPair();
  // This is complete JSON, so ReadMessage succeeds and it is Decode that refuses a string where a
  // bool belongs.
  feed(*answerer, {"{\"ok\":\"yes\"}\n"}, true);
  OKResponse resp;
  auto st = ReadResponse(shortCtx(), *asker, &resp);
  EXPECT_FALSE(st);
  EXPECT_TRUE(asker->ClosedByUs());
}

TEST(Framing, WriteFailuresResetTheStream) {
  {
    auto [asker, answerer] = NewMemStreamPair();
    // The peer's reset makes the write fail; the wrapped error gains a prefix and must still match
    // the sentinel.
    answerer->Reset();
    auto st = WriteRequest(shortCtx(), *asker, HashRequest{"h"});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "encode request: stream reset");
    EXPECT_TRUE(st.error().Is(p2p::ErrStreamReset));
    EXPECT_TRUE(asker->ResetByUs());
  }
  {
    auto [asker, answerer] = NewMemStreamPair();
    asker->Reset();
    auto st = WriteResponse(shortCtx(), *answerer, OKResponse{true, ""});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "encode response: stream reset");
  }
}

}  // namespace
}  // namespace lodestash::protocol
