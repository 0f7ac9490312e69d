#include "p2p/core/length_prefixed.h"

#include <gtest/gtest.h>

#include "p2p/core/stream_errors.h"
#include "p2p/multiformats/varint.h"
#include "p2p/testing/scripted_stream.h"

namespace lodestash::p2p {
namespace {

using testing::ScriptedStream;

Bytes Prefixed(std::string_view body) {
  Bytes out;
  AppendUvarint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// How the stream ends decides the result: a clean end between messages is
// "no more messages", an end inside one is ErrUnexpectedEof, and any other
// read error is passed on unchanged.
TEST(LengthPrefixed, EndOfStreamBetweenAndInsideMessages) {
  constexpr size_t kLimit = 16;
  Bytes tooLarge;
  AppendUvarint(tooLarge, kLimit + 1);
  struct Case {
    const char* name;
    Bytes input;
    util::Error atEnd;
    std::optional<std::string> message;  // the message read, when one is expected
    const util::Error* want;            // the error expected; null: no error
  };
  const Case cases[] = {
      {"clean end before any message", {}, ErrEndOfStream, std::nullopt, nullptr},
      {"one message", Prefixed("abc"), ErrEndOfStream, "abc", nullptr},
      {"empty message", Prefixed(""), ErrEndOfStream, "", nullptr},
      {"end inside the prefix", Bytes{0x80}, ErrEndOfStream, std::nullopt, &ErrUnexpectedEof},
      {"end inside the body", Bytes{0x05, 'a', 'b'}, ErrEndOfStream, std::nullopt,
       &ErrUnexpectedEof},
      {"longer than the limit", tooLarge, ErrEndOfStream, std::nullopt, &ErrMessageTooLarge},
      {"reset before any message", {}, ErrStreamReset, std::nullopt, &ErrStreamReset},
      {"reset inside the body", Bytes{0x05, 'a'}, ErrStreamReset, std::nullopt, &ErrStreamReset},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStream s(c.input, c.atEnd);
    auto got = ReadLengthPrefixed(util::Context::Background(), s, kLimit);
    if (c.want) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(util::Is(got.error(), *c.want)) << got.error().Message();
      EXPECT_FALSE(util::Is(got.error(), ErrEndOfStream));  // never mistaken for a clean end
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    if (!c.message) {
      EXPECT_FALSE(got->has_value());
      continue;
    }
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(AsString(**got), *c.message);
    // The next read sees the clean end.
    auto next = ReadLengthPrefixed(util::Context::Background(), s, kLimit);
    ASSERT_TRUE(next.ok()) << next.error().Message();
    EXPECT_FALSE(next->has_value());
  }
}

}  // namespace
}  // namespace lodestash::p2p
