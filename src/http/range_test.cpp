// Range parsing and content serving: a table of headers, the answers of a
// real server, and random headers against a source that checks every read.
#include <gtest/gtest.h>

#include <random>

#include "http/multipart.h"
#include "http/range.h"
#include "http/router.h"
#include "http/serve_content.h"
#include "http/testing/body_readers.h"
#include "http/testing/live_server.h"
#include "http/testing/response_recorder.h"

namespace lodestash::http {
namespace {

using testing::LiveServer;
using testing::ResponseRecorder;

// As a content size this leaves no room above the last byte, so a parser that computed one past
// the end with a plain addition would wrap to 0.
constexpr uint64_t kMax = UINT64_MAX;

// Each row gives a header and a content size and pins down both the kind and the exact ranges. A
// ByteRange is {start, length}, not {first, last}: "bytes=95-200" of 100 bytes is {95, 5}.
TEST(Range, ParseTable) {
  using K = RangeSpec::Kind;
  struct Case {
    std::string header;
    uint64_t size;
    K kind;
    std::vector<ByteRange> ranges;
  };
  // Two kinds of refusal are kept apart: kUnsatisfiable is for well-formed headers of which no
  // range overlaps the content, kWhole for headers that are ignored. Both come with an empty range
  // list.
  std::vector<Case> cases = {
      {"", 100, K::kWhole, {}},
      {"bytes=0-9", 100, K::kPartial, {{0, 10}}},
      {"bytes=90-", 100, K::kPartial, {{90, 10}}},
      {"bytes=-10", 100, K::kPartial, {{90, 10}}},
      {"bytes=-1000", 100, K::kPartial, {{0, 100}}},              // suffix longer than the content
      {"bytes=95-200", 100, K::kPartial, {{95, 5}}},              // end cut to the content
      {"Bytes= 0-1 , ,5-6", 100, K::kPartial, {{0, 2}, {5, 2}}},  // case, spaces, empty element
      {"bytes=5-6,0-1", 100, K::kPartial, {{5, 2}, {0, 2}}},      // order kept
      {"bytes=0-0,200-300", 100, K::kPartial, {{0, 1}}},          // the unsatisfiable one dropped
      {"bytes=100-", 100, K::kUnsatisfiable, {}},
      {"bytes=-0", 100, K::kUnsatisfiable, {}},
      {"bytes=0-", 0, K::kUnsatisfiable, {}},
      {"bytes=-5", 0, K::kUnsatisfiable, {}},
      {"bytes=18446744073709551615-", 100, K::kUnsatisfiable, {}},
      {"bytes=99999999999999999999999-", 100, K::kUnsatisfiable, {}},  // saturates, no overflow
      {"bytes=0-99999999999999999999999", 100, K::kPartial, {{0, 100}}},
      {"bytes=-99999999999999999999999", 100, K::kPartial, {{0, 100}}},
      {"bytes=0-18446744073709551615", kMax, K::kPartial, {{0, kMax}}},
      {"bytes=1-", kMax, K::kPartial, {{1, kMax - 1}}},
      // Ignored: other units, broken syntax, overlapping or too many ranges.
      {"items=0-1", 100, K::kWhole, {}},
      {"bytes", 100, K::kWhole, {}},
      {"bytes=", 100, K::kWhole, {}},
      {"bytes=,", 100, K::kWhole, {}},
      {"bytes=5", 100, K::kWhole, {}},
      {"bytes=9-5", 100, K::kWhole, {}},
      {"bytes=a-5", 100, K::kWhole, {}},
      {"bytes=0x1-5", 100, K::kWhole, {}},
      {"bytes=-", 100, K::kWhole, {}},
      {"bytes=--5", 100, K::kWhole, {}},
      {"bytes=0-60,40-99", 100, K::kWhole, {}},
      {"bytes=0-,0-", kMax, K::kWhole, {}},
  };
  std::string many = "bytes=";
  // The loop runs to i == kMaxRanges inclusive, which gives one range more than the limit. The
  // ranges 0-0, 1-1, 2-2 and so on are disjoint, so overlap cannot be what gets the header
  // ignored.
  for (size_t i = 0; i <= kMaxRanges; ++i) many += fmt::format("{}-{},", i, i);
  cases.push_back({many, 100, K::kWhole, {}});
  for (const auto& c : cases) {
    RangeSpec got = ParseRange(c.header, c.size);
    EXPECT_EQ(got.kind, c.kind) << c.header;
    EXPECT_EQ(got.ranges, c.ranges) << c.header;
  }
}

// Content held in memory; counts reads outside the content (which
// ServeContent must never ask for) and can fail from a given read on.
class CheckedSource final : public ContentSource {
 public:
  explicit CheckedSource(std::string data) : data_(std::move(data)) {}
  uint64_t Size() const override { return data_.size(); }
  // Checks the request before touching the data and reports a bad one in two ways: the error ends
  // the copy, and the counter lets a test see it even if the error were swallowed.
  util::Result<size_t> ReadAt(const util::Context&, uint64_t offset,
                              std::span<uint8_t> buf) override {
    // The old count is compared, and failed calls are counted too. With failFrom = 0 the first
    // read fails; with 3, reads 0, 1 and 2 succeed and the fourth fails.
    if (reads++ >= failFrom) return util::Error::New("disk on fire");
    // The offset is tested first so that the subtraction cannot wrap; adding offset and length
    // instead could overflow for huge offsets. An empty buffer counts as a violation as well.
    if (offset >= data_.size() || buf.size() > data_.size() - offset || buf.empty()) {
      ++outOfBounds;
      return util::Error::New("out of bounds");
    }
    // Short reads, as a network-backed source gives them.
    size_t n = std::min<size_t>(buf.size(), 1 + (offset * 7919) % 40000);
    // n is between 1 and 40000 and depends on the offset and buffer size alone, so runs repeat:
    // offset 0 gives 1 byte, offset 1 gives 7920, offset 7921 gives 6400. A caller must carry on
    // from wherever the last read ended.
    std::memcpy(buf.data(), data_.data() + offset, n);
    return n;
  }
  int reads = 0;
  // Far above the number of reads a test makes, so by default no read fails on purpose.
  int failFrom = 1 << 30;
  int outOfBounds = 0;

 private:
  std::string data_;
};

// The length is the seed, so equal lengths give equal bytes on every run. The bytes are
// pseudo-random so that data copied from a wrong offset is very unlikely to compare equal.
std::string content(size_t n) {
  std::string s(n, '\0');
  std::mt19937 rng(static_cast<uint32_t>(n));
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// The parts of a multipart/byteranges body: (Content-Range, bytes).
std::vector<std::pair<std::string, std::string>> byteranges(const std::string& contentType,
                                                            const std::string& body) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string prefix = "multipart/byteranges; boundary=";
  EXPECT_EQ(contentType.rfind(prefix, 0), 0u) << contentType;
  // EXPECT_EQ records a failure but does not stop, so the prefix is tested again before it is cut
  // off to get the boundary.
  if (contentType.rfind(prefix, 0) != 0) return out;
  testing::SplitBodyReader reader(body, testing::SplitBodyReader::Fixed(body.size() + 1));
  MultipartReader mr(reader, contentType.substr(prefix.size()));
  auto ctx = util::Context::Background();
  for (;;) {
    auto part = mr.NextPart(ctx);
    // The loop has no other way out. Reaching the end of the body is the expected error; after a
    // different one the test is marked failed and the parts read so far are returned.
    if (!part) {
      EXPECT_TRUE(util::Is(part.error(), ErrEndOfBody)) << part.error().Message();
      return out;
    }
    // No part can be longer than the body that holds it, so the body's size is a sufficient cap.
    auto bytes = ReadAll(ctx, **part, body.size());
    EXPECT_TRUE(bytes.ok());
    // A part that could not be read is still added, with empty bytes, so that the later ones keep
    // their positions in the list.
    out.emplace_back((*part)->Header("Content-Range"), bytes.ok() ? *bytes : "");
  }
}

// Requests go through a router and a running server, so status, headers and body are checked as a
// client receives them, including the HEAD answer.
TEST(ServeContent, AnswersOnTheWire) {
  const std::string data = content(300000);
  std::string contentType = "video/mp4";
  // The "head" case needs this option, because only GET and POST are registered; without it HEAD
  // would get 405.
  Router router(RouterOptions{.headUsesGet = true});
  auto serve = [&](const util::Context& ctx, ResponseWriter& w, Request& r) {
    // Each request has its own source, so the read counters start at zero and requests share only
    // the constant data.
    CheckedSource src(data);
    if (r.Query().Has("fail-first")) src.failFrom = 0;
    if (r.Query().Has("fail-later")) src.failFrom = 3;
    auto st = ServeContent(ctx, w, r, contentType, src);
    // When the very first read fails, ServeContent has not chosen a status yet and the handler can
    // still answer 500. After a later failure the status is already fixed, and the error text
    // would land in the middle of the content.
    if (!st && src.reads == 1) WritePlainError(w, 500, "cannot read: " + st.error().Message());
    EXPECT_EQ(src.outOfBounds, 0);
  };
  router.Handle("GET", "/f", serve);
  router.Handle("POST", "/f", serve);
  LiveServer s(router.AsHandler());

  struct Case {
    std::string name, method, range;
    int status;
    std::string contentRange, body;
  };
  std::vector<Case> cases = {
      {"whole", "GET", "", 200, "", data},
      {"first bytes", "GET", "bytes=0-99", 206, "bytes 0-99/300000", data.substr(0, 100)},
      {"open end", "GET", "bytes=200000-", 206, "bytes 200000-299999/300000", data.substr(200000)},
      {"suffix", "GET", "bytes=-5", 206, "bytes 299995-299999/300000", data.substr(299995)},
      {"past the end", "GET", "bytes=300000-", 416, "bytes */300000",
       "invalid range: failed to overlap\n"},
      {"ignored", "GET", "bytes=oops", 200, "", data},
      {"head", "HEAD", "bytes=10-19", 206, "bytes 10-19/300000", ""},
      {"not a GET", "POST", "bytes=0-1", 200, "", data},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> h;
    if (!c.range.empty()) h.emplace_back("Range", c.range);
    auto res = s.Send(c.method, "/f", "", h);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.Header("Content-Range"), c.contentRange);
    // This holds for every row, 416 and POST included, because the header is set before the cases
    // part ways.
    EXPECT_EQ(res.Header("Accept-Ranges"), "bytes");
    // Compared inside EXPECT_TRUE so that a mismatch prints a size instead of 300000 bytes of
    // binary data.
    EXPECT_TRUE(res.body == c.body) << res.body.size();
    // The 416 answer is a plain-text error with its own Content-Type, so these two checks do not
    // apply to it.
    if (c.status != 416) {
      EXPECT_EQ(res.Header("Content-Type"), contentType);
      // HEAD announces the length that GET would send: bytes 10-19 are 10 bytes, although the body
      // is empty.
      size_t length = c.method == "HEAD" ? 10 : c.body.size();
      EXPECT_EQ(res.Header("Content-Length"), std::to_string(length));
    }
  }

  // If-Range cannot match (no validators are sent): the whole content.
  auto ifRange = s.Send("GET", "/f", "", {{"Range", "bytes=0-1"}, {"If-Range", "\"x\""}});
  // ServeContent does not look at the validator's value: a non-empty If-Range is enough to make it
  // skip the Range header.
  EXPECT_EQ(ifRange.status, 200);

  // The ranges are deliberately out of order and mix the forms: "-3" is 299997-299999, and
  // "100-100" is a single byte. The parts must come back in the order asked for, not sorted by
  // offset.
  auto multi = s.Send("GET", "/f", "", {{"Range", "bytes=0-9, -3,100-100"}});
  EXPECT_EQ(multi.status, 206);
  // The server side computes this length before writing any part, so the check catches a framing
  // byte that was counted but not sent, or the reverse.
  EXPECT_EQ(multi.Header("Content-Length"), std::to_string(multi.body.size()));
  auto parts = byteranges(multi.Header("Content-Type"), multi.body);
  EXPECT_EQ(parts, (std::vector<std::pair<std::string, std::string>>{
                       {"bytes 0-9/300000", data.substr(0, 10)},
                       {"bytes 299997-299999/300000", data.substr(299997)},
                       {"bytes 100-100/300000", data.substr(100, 1)}}));

  // A source that cannot be read at all leaves the answer to the caller; one
  // that fails later cuts the answer short.
  auto first = s.Get("/f?fail-first");
  // Both status and text come from the handler above, which shows that ServeContent had sent
  // nothing itself; the newline is added by WritePlainError.
  EXPECT_EQ(first.status, 500);
  EXPECT_EQ(first.body, "cannot read: disk on fire\n");
  // Three reads yield 1 + 7920 + 6400 = 14321 of the 300000 announced bytes before the fourth
  // fails. The client must see an error rather than take the short body for a complete one.
  EXPECT_FALSE(
      Do(util::Context::Background(), ClientRequest{"GET", s.url("/f?fail-later"), {}, ""}).ok());
}

// Random Range headers, well-formed or not, with numbers of every size: the
// source is never asked for a byte outside the content, and every answer is
// consistent with what it announces.
TEST(ServeContent, RandomRangesStayInsideTheContent) {
  std::mt19937_64 rng(20260818);
  // Both bounds are included, so pick(0, 5) == 0 is true one time in six.
  auto pick = [&](uint64_t lo, uint64_t hi) {
    return std::uniform_int_distribution<uint64_t>(lo, hi)(rng);
  };
  // Leans towards the values where range arithmetic goes wrong: around the content's end, anywhere
  // in 64 bits, too long for 64 bits, and exactly the size, which is one past the last byte. An
  // empty string turns "a-b" into "a-", "-b" or "-", and the small default values make overlaps
  // frequent.
  auto number = [&](uint64_t size) -> std::string {
    switch (pick(0, 5)) {
      case 0:
        return std::to_string(pick(0, size + 2));
      case 1:
        return std::to_string(pick(0, kMax));
      case 2:
        return "99999999999999999999999999";
      case 3:
        return std::to_string(size);
      case 4:
        return "";
      default:
        return std::to_string(pick(0, 3));
    }
  };
  const std::string all = content(200000);
  for (int round = 0; round < 2000; ++round) {
    // A quarter of the rounds use 0 to 3 bytes, where empty content and one-byte ranges occur
    // often. The others go up to 5000 bytes, and one in ten of those up to the full 200000, which
    // can exceed one copy buffer.
    uint64_t size = pick(0, 3) == 0 ? pick(0, 3) : pick(0, pick(0, 9) == 0 ? all.size() : 5000);
    std::string data = all.substr(0, size);
    std::string header = pick(0, 9) == 0 ? "items=" : "bytes=";
    size_t n = pick(1, 5);
    for (size_t i = 0; i < n; ++i) {
      if (i) header += pick(0, 5) == 0 ? " , " : ",";
      // One element in sixteen loses its dash, so "12" and "3" become "123", which is no range.
      header += number(size) + (pick(0, 15) == 0 ? "" : "-") + number(size);
    }
    CheckedSource src(data);
    // The request holds only a pointer to this reader, so it must stay alive for the whole round.
    StringBodyReader none("");
    Request req =
        testing::NewTestRequest(pick(0, 5) == 0 ? "HEAD" : "GET", "/f", &none, {{"Range", header}});
    ResponseRecorder w;
    auto st = ServeContent(util::Context::Background(), w, req, "application/octet-stream", src);
    // A failed assertion below then names the header and size needed to repeat the case.
    SCOPED_TRACE(header + " size " + std::to_string(size));
    // A 416 also counts as success here, since it is a complete answer and not a failure to serve.
    ASSERT_TRUE(st.ok()) << st.error().Message();
    ASSERT_EQ(src.outOfBounds, 0);
    bool head = req.method == "HEAD";
    // The parser is asked again for the expected outcome, so this test checks that ServeContent
    // follows ParseRange; the parser's own results are checked by the table above and by the
    // bounds below.
    RangeSpec wanted = ParseRange(header, size);
    switch (w.status) {
      case 200:
        ASSERT_EQ(wanted.kind, RangeSpec::kWhole);
        ASSERT_EQ(w.GetHeader("Content-Length"), std::to_string(size));
        ASSERT_TRUE(w.body == (head ? "" : data));
        break;
      case 416:
        ASSERT_EQ(wanted.kind, RangeSpec::kUnsatisfiable);
        ASSERT_EQ(w.GetHeader("Content-Range"), fmt::format("bytes */{}", size));
        break;
      case 206: {
        ASSERT_EQ(wanted.kind, RangeSpec::kPartial);
        uint64_t total = 0;
        for (const auto& r : wanted.ranges) {
          ASSERT_GT(r.length, 0u);
          // This must come before the next line, where size - r.start would wrap for a start
          // beyond the size.
          ASSERT_LE(r.start, size);
          ASSERT_LE(r.length, size - r.start);
          total += r.length;
        }
        // Overlapping ranges are refused by the parser, so together they cannot cover more bytes
        // than the content has.
        ASSERT_LE(total, size);
        // A HEAD answer has no body to measure, yet it announces the length of one, so the
        // remaining checks would fail.
        if (head) break;
        ASSERT_EQ(w.GetHeader("Content-Length"), std::to_string(w.body.size()));
        // A single range is described in the answer's own headers; with several, each part carries
        // its Content-Range.
        if (wanted.ranges.size() == 1) {
          ASSERT_EQ(w.GetHeader("Content-Range"), wanted.ranges[0].ContentRange(size));
          ASSERT_TRUE(w.body == data.substr(wanted.ranges[0].start, wanted.ranges[0].length));
        } else {
          auto parts = byteranges(w.GetHeader("Content-Type"), w.body);
          ASSERT_EQ(parts.size(), wanted.ranges.size());
          for (size_t i = 0; i < parts.size(); ++i) {
            ASSERT_EQ(parts[i].first, wanted.ranges[i].ContentRange(size));
            ASSERT_TRUE(parts[i].second ==
                        data.substr(wanted.ranges[i].start, wanted.ranges[i].length));
          }
        }
        break;
      }
      default:
        FAIL() << "status " << w.status;
    }
  }
}

}  // namespace
}  // namespace lodestash::http
