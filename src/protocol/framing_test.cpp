#include "protocol/framing.h"

#include <gtest/gtest.h>

#include <thread>

#include "protocol/mem_stream_test_util.h"
#include "util/base64.h"

namespace lodestash::protocol {
namespace {

using testing::NewMemStreamPair;

util::Context shortCtx() {
  static auto ctx = util::WithTimeout(util::Context::Background(), std::chrono::seconds(10));
  return ctx.first;
}

// Writes raw pieces from the asking side, then (optionally) half-closes.
void feed(testing::MemStream& s, const std::vector<std::string>& pieces, bool close) {
  for (const auto& p : pieces) {
    ASSERT_TRUE(s.Write(shortCtx(), AsBytes(p)));
  }
  if (close) {
    ASSERT_TRUE(s.CloseWrite());
  }
}

TEST(Framing, OneRequestOneResponsePerStream) {
  auto [asker, answerer] = NewMemStreamPair();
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
  auto end = answerer->Read(shortCtx(), buf);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(p2p::ErrEndOfStream));
}

TEST(Framing, ReadRequestTakesTheFirstValueWhateverArrivesAroundIt) {
  std::string big(1 << 20, 'x');
  std::string b64 = util::Base64Encode(AsBytes(big));
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool close;
    std::string wantHash;
    size_t wantData;
  };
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
    auto [asker, answerer] = NewMemStreamPair();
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

TEST(Framing, OversizedRequestIsRefusedWithoutReadingItAll) {
  auto [asker, answerer] = NewMemStreamPair();
  // An endless string: the value never completes.
  std::string chunk(1 << 20, 'A');
  feed(*asker, {"{\"hash\":\"h\",\"data\":\""}, false);
  for (int i = 0; i < 9; ++i) feed(*asker, {chunk}, false);
  StoreRequest req;
  auto st = ReadRequest(shortCtx(), *answerer, &req);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrMessageTooLarge));
  // One identity for every layer: a caller holding the p2p layer's sentinel matches too.
  EXPECT_TRUE(st.error().Is(p2p::ErrMessageTooLarge));
}

TEST(Framing, ReadResponseClosesTheStreamEvenWhenDecodingFails) {
  auto [asker, answerer] = NewMemStreamPair();
  feed(*answerer, {"{\"ok\":\"yes\"}\n"}, true);
  OKResponse resp;
  auto st = ReadResponse(shortCtx(), *asker, &resp);
  EXPECT_FALSE(st);
  EXPECT_TRUE(asker->ClosedByUs());
}

TEST(Framing, WriteFailuresResetTheStream) {
  {
    auto [asker, answerer] = NewMemStreamPair();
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
