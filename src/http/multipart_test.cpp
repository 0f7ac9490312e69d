// The multipart reader against documents fed in every way a socket can cut
// them: whole, a byte at a time, and in random pieces.
#include "http/multipart.h"

#include <gtest/gtest.h>

#include <random>

#include "http/testing/body_readers.h"

namespace lodestash::http {
namespace {

using testing::SplitBodyReader;

// Holds copies of one part's names and content, because a MultipartPart is valid only until the
// next NextPart call. The defaulted comparison lets whole vectors of parts be checked at once.
struct Part {
  std::string name, filename, content;
  bool operator==(const Part&) const = default;
};

// gtest finds this by argument-dependent lookup and uses it in failure messages. The leading ::
// matters: inside this namespace, plain testing:: names the project's own helpers, not gtest.
void PrintTo(const Part& p, std::ostream* os) {
  *os << "{" << p.name << ", " << p.filename << ", " << ::testing::PrintToString(p.content) << "}";
}

struct Outcome {
  std::vector<Part> parts;
  std::string error;  // "" for a clean end after the closing boundary
};

// Reads every part whole (or skips its content when `skip`), stopping at
// the first error.
Outcome readAll(BodyReader& body, const std::string& boundary, bool skip = false,
                MultipartLimits limits = {}) {
  // Filled as parts arrive, so after a failure it still holds the parts delivered before it.
  Outcome out;
  MultipartReader mr(body, boundary, limits);
  auto ctx = util::Context::Background();
  for (;;) {
    auto part = mr.NextPart(ctx);
    if (!part) {
      // ErrEndOfBody is the normal way out of the loop, so it leaves the error empty; the tests
      // tell a clean end from a failure by that alone.
      if (!util::Is(part.error(), ErrEndOfBody)) out.error = part.error().Message();
      return out;
    }
    Part p{(*part)->FormName(), (*part)->FileName(), ""};
    if (!skip) {
      // The 16 MiB cap is far above the largest content these tests build, so an error here comes
      // from the document and not from the cap.
      auto content = ReadAll(ctx, **part, 16u << 20);
      if (!content) {
        // The part is kept without its partial bytes. A body cut inside part "a" therefore gives
        // {"a", "", ""} plus the error, which is what the cut-off cases expect.
        out.parts.push_back(p);
        out.error = content.error().Message();
        return out;
      }
      p.content = *content;
    }
    out.parts.push_back(p);
  }
}

// Every split of the same document must give the same outcome.
Outcome readEveryWay(const std::string& doc, const std::string& boundary,
                     MultipartLimits limits = {}) {
  // One more than the document's size lets it arrive in one piece, and keeps the piece size above
  // zero for an empty document.
  SplitBodyReader whole(doc, SplitBodyReader::Fixed(doc.size() + 1));
  Outcome first = readAll(whole, boundary, false, limits);
  // Pieces of one byte put a cut between any two characters of a boundary or line end; larger ones
  // cut at less regular places.
  for (auto sizer : {SplitBodyReader::Fixed(1), SplitBodyReader::Random(7, 1, 17),
                     SplitBodyReader::Random(11, 50, 5000)}) {
    SplitBodyReader split(doc, sizer);
    Outcome again = readAll(split, boundary, false, limits);
    // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and don't
    // compile in a function that returns an Outcome.
    EXPECT_EQ(again.parts, first.parts);
    EXPECT_EQ(again.error, first.error);
  }
  return first;
}

// Stops right before the value, so each case appends its own quoted name and any further
// parameters.
const std::string kDisp = "Content-Disposition: form-data; name=";

TEST(Multipart, DocumentsAndTheirEdges) {
  struct Case {
    std::string name, doc;
    std::vector<Part> want;
    std::string wantError;
  };
  // Some expectations turn on which line end belongs to what. The one before a boundary is part of
  // the delimiter, so "2\r\n" followed by "\n--b--" in an LF document keeps its CRLF as content.
  // The one that ends the headers isn't a delimiter's, so "--b" right after it stays content.
  // "--bx" and "--b-" stay content because neither padding with a line end nor "--" follows the
  // boundary. The oversized header has 20000 bytes against the default limit of 16384.
  std::vector<Case> cases = {
      {"field and file",
       "--b\r\n" + kDisp + "\"path\"\r\n\r\ndocs/a.txt\r\n--b\r\n" + kDisp +
           "\"file\"; filename=\"a.txt\"\r\nContent-Type: text/plain\r\n\r\nhello\r\n--b--\r\n",
       {{"path", "", "docs/a.txt"}, {"file", "a.txt", "hello"}},
       ""},
      {"preamble and epilogue",
       "ignore me\r\n--b is not a boundary\r\nx--b\r\n--b\r\n" + kDisp +
           "\"a\"\r\n\r\n1\r\n--b--\r\ntrailing words",
       {{"a", "", "1"}},
       ""},
      {"bare LF line ends",
       "--b\n" + kDisp + "\"a\"\n\n1\n--b\n" + kDisp + "\"c\"\n\n2\r\n\n--b--",
       {{"a", "", "1"}, {"c", "", "2\r\n"}},
       ""},
      {"boundary look-alikes stay content",
       "--b\r\n" + kDisp + "\"a\"\r\n\r\n--b\r\n-b\r\n--bx\r\n--b-\r\n--\r\n\r\n--b--",
       {{"a", "", "--b\r\n-b\r\n--bx\r\n--b-\r\n--\r\n"}},
       ""},
      {"empty content and padding",
       "--b \t\r\n" + kDisp + "\"a\"\r\n\r\n\r\n--b  \r\n" + kDisp + "\"z\"\r\n\r\n\r\n\r\n--b--",
       {{"a", "", ""}, {"z", "", "\r\n"}},
       ""},
      {"no parts", "--b--\r\n", {}, ""},
      {"filename forms",
       "--b\r\n" + kDisp + "\"f\"; filename=\"C:\\dir\\a \\\"q\\\".txt\"\r\n\r\nx\r\n--b\r\n" +
           kDisp +
           "\"g\"; filename=\"fallback\"; filename*=UTF-8''%E2%82%AC.txt\r\n\r\ny\r\n--b\r\n" +
           "Content-Disposition: attachment; name=\"n\"\r\n\r\nz\r\n--b--",
       {{"f", "C:\\dir\\a \"q\".txt", "x"}, {"g", "\xE2\x82\xAC.txt", "y"}, {"", "", "z"}},
       ""},
      // Cut-off bodies are never a clean end.
      {"no closing boundary",
       "--b\r\n" + kDisp + "\"a\"\r\n\r\nhalf a fi",
       {{"a", "", ""}},
       "multipart: body ended inside a part"},
      {"ends after a delimiter",
       "--b\r\n" + kDisp + "\"a\"\r\n\r\nx\r\n--b",
       {{"a", "", ""}},
       "multipart: body ended without the closing boundary"},
      {"ends in headers",
       "--b\r\n" + kDisp + "\"a\"\r\n",
       {},
       "multipart: body ended inside part headers"},
      {"no boundary at all",
       "just text\r\n",
       {},
       "multipart: body ended before the first boundary"},
      {"empty body", "", {}, "multipart: body ended before the first boundary"},
      {"header without colon",
       "--b\r\nnot a header\r\n\r\nx\r\n--b--",
       {},
       "multipart: malformed part header"},
      {"folded header",
       "--b\r\n" + kDisp + "\"a\"\r\n continued\r\n\r\nx\r\n--b--",
       {},
       "multipart: malformed part header"},
      {"bare CR in a header",
       "--b\r\nX: a\rb\r\n\r\nx\r\n--b--",
       {},
       "multipart: malformed part header"},
      {"header too large",
       "--b\r\nX: " + std::string(20000, 'h') + "\r\n\r\nx\r\n--b--",
       {},
       "multipart: part header too large"},
  };
  for (const auto& c : cases) {
    // Adds the case name to failures reported inside readEveryWay too, where the line number alone
    // wouldn't tell the cases apart.
    SCOPED_TRACE(c.name);
    Outcome got = readEveryWay(c.doc, "b");
    EXPECT_EQ(got.parts, c.want);
    EXPECT_EQ(got.error, c.wantError);
  }
}

// Checks errors by kind with util::Is, where the table above compares only messages, and checks
// that a failure met while reading content is also what the next NextPart reports.
TEST(Multipart, ErrorsCarryTheirKindAndStay) {
  std::string doc = "--b\r\n" + kDisp + "\"a\"\r\n\r\nhalf";
  SplitBodyReader body(doc, SplitBodyReader::Fixed(3));
  MultipartReader mr(body, "b");
  auto ctx = util::Context::Background();
  auto part = mr.NextPart(ctx);
  ASSERT_TRUE(part.ok());
  // The limit of 100 exceeds the four bytes of "half", so the failure can only come from the
  // missing boundary.
  auto content = ReadAll(ctx, **part, 100);
  ASSERT_FALSE(content.ok());
  EXPECT_TRUE(util::Is(content.error(), ErrUnexpectedEnd));
  // A caller's loop treats ErrEndOfBody as success, so a cut-off upload must not match it as well.
  EXPECT_FALSE(util::Is(content.error(), ErrEndOfBody));
  auto next = mr.NextPart(ctx);
  ASSERT_FALSE(next.ok());
  EXPECT_TRUE(util::Is(next.error(), ErrUnexpectedEnd));

  SplitBodyReader bad("--b\r\nbroken\r\n\r\n", SplitBodyReader::Fixed(100));
  MultipartReader mr2(bad, "b");
  auto p2 = mr2.NextPart(ctx);
  ASSERT_FALSE(p2.ok());
  EXPECT_TRUE(util::Is(p2.error(), ErrMalformedBody));
  MultipartLimits few;
  // Three headers against a limit of two; the document is otherwise well formed, so the count
  // alone makes it fail.
  few.maxHeaders = 2;
  std::string many = "--b\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\nx\r\n--b--";
  EXPECT_EQ(readEveryWay(many, "b", few).error, "multipart: too many part headers");
}

TEST(Multipart, SkippedPartsAreReadPastNotKept) {
  // More than four times the reader's 64 KiB buffer, so skipping this part has to refill the
  // buffer several times.
  std::string big(300000, 'x');
  std::string doc = "--b\r\n" + kDisp + "\"skip\"\r\n\r\n" + big + "\r\n--b\r\n" + kDisp +
                    "\"keep\"\r\n\r\nkept\r\n--b--";
  SplitBodyReader body(doc, SplitBodyReader::Random(3, 1000, 70000));
  MultipartReader mr(body, "b");
  auto ctx = util::Context::Background();
  auto first = mr.NextPart(ctx);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)->FormName(), "skip");
  auto second = mr.NextPart(ctx);  // without reading the first part's content
  ASSERT_TRUE(second.ok());
  EXPECT_EQ((*second)->FormName(), "keep");
  EXPECT_EQ(*ReadAll(ctx, **second, 100), "kept");
  EXPECT_TRUE(util::Is(mr.NextPart(ctx).error(), ErrEndOfBody));
  EXPECT_TRUE(util::Is(mr.NextPart(ctx).error(), ErrEndOfBody));  // and again
}

TEST(Multipart, BoundaryFromContentType) {
  struct Case {
    std::string contentType, want, wantError;
  };
  // The parameter name matches in any case, and a space is allowed inside a quoted boundary but
  // not at its end. An unterminated quote counts as not multipart rather than as a missing
  // boundary. The 71-character value is one past the longest allowed.
  std::vector<Case> cases = {
      {"multipart/form-data; boundary=----WebKitFormBoundaryX7", "----WebKitFormBoundaryX7", ""},
      {"Multipart/Form-Data; charset=utf-8; BOUNDARY=\"a b:c\"", "a b:c", ""},
      {"multipart/form-data;boundary=b;", "b", ""},
      {"application/json", "", ErrNotMultipart.Message()},
      {"multipart/mixed; boundary=b", "", ErrNotMultipart.Message()},
      {"", "", ErrNotMultipart.Message()},
      {"multipart/form-data", "", ErrMissingBoundary.Message()},
      {"multipart/form-data; boundary=\"\"", "", ErrMissingBoundary.Message()},
      {"multipart/form-data; boundary=\"unterminated", "", ErrNotMultipart.Message()},
      {"multipart/form-data; boundary=" + std::string(71, 'b'), "", "multipart: invalid boundary"},
      {"multipart/form-data; boundary=\"trailing \"", "", "multipart: invalid boundary"},
  };
  for (const auto& c : cases) {
    auto b = MultipartBoundary(c.contentType);
    // Value and error are both compared, with an empty string for the one that doesn't apply, so a
    // success where an error was due fails too.
    EXPECT_EQ(b.ok() ? *b : "", c.want) << c.contentType;
    EXPECT_EQ(b.ok() ? "" : b.error().Message(), c.wantError) << c.contentType;
  }
}

// Random documents whose contents are full of boundary fragments, read back
// in random pieces: every part must come back byte for byte.
TEST(Multipart, RandomDocumentsRoundTrip) {
  // The fixed seed repeats the same documents on each run with the same standard library. The
  // generator carries over between rounds, so a failing round needs the earlier ones run first.
  std::mt19937 rng(20260818);
  // Both ends are inclusive: pick(0, 4) == 0 is true about one time in five.
  auto pick = [&](size_t lo, size_t hi) {
    return std::uniform_int_distribution<size_t>(lo, hi)(rng);
  };
  for (int round = 0; round < 300; ++round) {
    std::string boundary = "bd" + std::to_string(pick(0, 99999));
    std::string nl = pick(0, 4) == 0 ? "\n" : "\r\n";
    std::string delim = nl + "--" + boundary;
    // No mix of these can form a real delimiter. The full boundary occurs only with an "x" after
    // it, and the cut delimiter lacks at least its last digit, which no fragment can supply
    // because none starts with a digit. A new fragment must keep this, or the expected contents
    // would be wrong.
    std::vector<std::string> fragments = {"-",
                                          "--",
                                          "\r",
                                          "\n",
                                          "\r\n",
                                          "--" + boundary + "x",
                                          delim.substr(0, pick(1, delim.size() - 1)),
                                          "a",
                                          std::string(1, '\0')};
    std::vector<Part> parts;
    // The preamble ends with a line end so that the first boundary starts a line.
    std::string doc = pick(0, 1) ? "preamble" + nl : "";
    size_t count = pick(0, 4);
    for (size_t i = 0; i < count; ++i) {
      Part p{"p" + std::to_string(i), pick(0, 1) ? "f" + std::to_string(i) : "", ""};
      // About a quarter of the parts get thousands of fragments, enough at the upper end to
      // outgrow the reader's buffer.
      size_t pieces = pick(0, 3) == 0 ? pick(1000, 40000) : pick(0, 30);
      for (size_t k = 0; k < pieces; ++k) p.content += fragments[pick(0, fragments.size() - 1)];
      // The line end before a later boundary closes the previous content and isn't part of it. The
      // first boundary needs none, as it opens the document or follows the preamble's.
      doc += (i == 0 ? "" : nl) + "--" + boundary + nl + "Content-Disposition: form-data; name=\"" +
             p.name + "\"" + (p.filename.empty() ? "" : "; filename=\"" + p.filename + "\"") + nl +
             nl + p.content;
      parts.push_back(std::move(p));
    }
    doc += (count == 0 ? "" : nl) + "--" + boundary + "--" + (pick(0, 1) ? nl + "epilogue" : "");
    SplitBodyReader body(doc,
                         SplitBodyReader::Random(static_cast<uint32_t>(round), 1, pick(1, 9000)));
    Outcome got = readAll(body, boundary);
    // The error is checked first, since a failed read would also make the parts differ and hide
    // the cause.
    ASSERT_EQ(got.error, "") << "round " << round;
    ASSERT_EQ(got.parts, parts) << "round " << round;
  }
}

}  // namespace
}  // namespace lodestash::http
