/*
 * Splits a multipart/form-data body into parts while streaming it through one fixed buffer.
 * NextPart finds the first boundary or drains the current part, reads the headers and hands out
 * the single reused part, whose Read comes back to readPart. Unread bytes lie between r_ and w_,
 * and bodyUntil_ marks how far they are known to be part content. The state records whether the
 * reader is before the first boundary, just past a delimiter, inside a part or done. An error
 * passed through fail is kept and ends all further reading.
 */
#include "http/multipart.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "http/request.h"

namespace lodestash::http {

namespace {

// Spaces and tabs allowed between a boundary and its line end.
constexpr size_t kMaxPadding = 256;

// The cause lets callers tell a broken body from one that ended too early, which truncated()
// reports.
util::Error malformed(std::string_view what) {
  return util::Error::WithCause(fmt::format("multipart: {}", what), ErrMalformedBody);
}

util::Error truncated(std::string_view what) {
  return util::Error::WithCause(fmt::format("multipart: {}", what), ErrUnexpectedEnd);
}

bool isTSpecial(char c) {
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos;
}

// Accepts 0x21 to 0x7e without the specials, so a space, a control byte or a byte from 0x80 up
// ends a token.
bool isTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !isTSpecial(c);
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Cuts the token off the front of the caller's view. The result may be empty and points into the
// same text.
std::string_view consumeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && isTokenChar(s[n])) ++n;
  auto tok = s.substr(0, n);
  s.remove_prefix(n);
  return tok;
}

// A token or a quoted string. A backslash escapes only a special character:
// old browsers sent Windows paths with bare backslashes ("C:\dir\a.txt").
std::optional<std::string> consumeValue(std::string_view& s) {
  if (s.empty()) return std::nullopt;
  if (s[0] != '"') {
    auto tok = consumeToken(s);
    if (tok.empty()) return std::nullopt;
    return std::string(tok);
  }
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    if (c == '\\' && i + 1 < s.size() && isTSpecial(s[i + 1])) {
      out += s[++i];
      continue;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    out += c;
  }
  return std::nullopt;  // no closing quote
}

struct MediaType {
  std::string type;                                         // lower case
  std::vector<std::pair<std::string, std::string>> params;  // keys lower case
  std::string Param(std::string_view key) const {
    for (const auto& [k, v] : params) {
      if (k == key) return v;
    }
    return {};
  }
};

// "type; key=value; key="quoted value"", as in Content-Type and
// Content-Disposition. Nothing when the syntax is broken.
std::optional<MediaType> parseMediaType(std::string_view s) {
  MediaType mt;
  auto semi = s.find(';');
  std::string_view type = trimSpace(s.substr(0, semi));
  if (type.empty()) return std::nullopt;
  mt.type = lower(type);
  // The semicolon stays in front, so each round of the loop starts at one.
  s = semi == std::string_view::npos ? std::string_view() : s.substr(semi);
  for (;;) {
    s = trimSpace(s);
    if (s.empty()) return mt;
    if (s[0] != ';') return std::nullopt;
    s.remove_prefix(1);
    s = trimSpace(s);
    if (s.empty()) return mt;  // a trailing ';'
    auto key = consumeToken(s);
    if (key.empty() || s.empty() || s[0] != '=') return std::nullopt;
    s.remove_prefix(1);
    auto value = consumeValue(s);
    if (!value) return std::nullopt;
    std::string k = lower(key);
    bool seen = std::any_of(mt.params.begin(), mt.params.end(),
                            [&](const auto& p) { return p.first == k; });
    // The first of several equal keys wins; later ones are parsed but dropped.
    if (!seen) mt.params.emplace_back(std::move(k), std::move(*value));
  }
}

// An RFC 5987 extended value: charset'language'percent-encoded bytes. Only
// UTF-8 and US-ASCII are taken.
std::optional<std::string> decodeExtValue(std::string_view v) {
  // In utf-8''na%C3%AFve.txt the quotes are at 5 and 6, so the charset is "utf-8", the language is
  // empty and the rest decodes to "naïve.txt". The language is skipped unread.
  auto q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  auto q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = lower(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  std::string out;
  if (!Unescape(v.substr(q2 + 1), false, out)) return std::nullopt;
  return out;
}

bool validBoundary(std::string_view b) {
  // A trailing space is refused because boundaryEnd takes spaces after a boundary as padding.
  if (b.empty() || b.size() > 70 || b.back() == ' ') return false;
  for (char c : b) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

}  // namespace

util::Result<std::string> MultipartBoundary(std::string_view contentType) {
  auto mt = parseMediaType(contentType);
  if (!mt || mt->type != "multipart/form-data") return ErrNotMultipart;
  std::string b = mt->Param("boundary");
  if (b.empty()) return ErrMissingBoundary;
  if (!validBoundary(b)) return malformed("invalid boundary");
  return b;
}

// --- MultipartPart ---

std::string MultipartPart::Header(std::string_view name) const {
  for (const auto& [k, v] : headers_) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

// Replaces everything the previous part left behind. A filename* that decodes wins over the plain
// filename; one that doesn't leaves the plain name in place. The form name is taken only from a
// form-data disposition.
void MultipartPart::reset(std::vector<std::pair<std::string, std::string>> headers) {
  headers_ = std::move(headers);
  formName_.clear();
  fileName_.clear();
  auto cd = parseMediaType(Header("Content-Disposition"));
  if (!cd) return;
  if (cd->type == "form-data") formName_ = cd->Param("name");
  fileName_ = cd->Param("filename");
  if (auto ext = cd->Param("filename*"); !ext.empty()) {
    if (auto decoded = decodeExtValue(ext)) fileName_ = std::move(*decoded);
  }
}

util::Result<size_t> MultipartPart::Read(const util::Context& ctx, std::span<uint8_t> buf) {
  return owner_.readPart(ctx, buf);
}

// --- MultipartReader ---

MultipartReader::MultipartReader(BodyReader& body, std::string boundary, MultipartLimits limits)
    : body_(body),
      dashBoundary_("--" + boundary),
      limits_(limits),
      buf_(kBufferBytes),
      part_(*this) {
  // A header line must fit the buffer with room to spare.
  limits_.maxHeaderBytes = std::min(limits_.maxHeaderBytes, kBufferBytes / 2);
}

// Remembers the error, so later calls to NextPart and readPart return it instead of parsing on
// from an undefined position.
util::Error MultipartReader::fail(util::Error err) {
  failed_ = err;
  return err;
}

// Moves the unread bytes to the front, then reads once into the free space. Positions relative to
// r_ survive this, but absolute indices and views into the buffer don't, so callers must build
// their views again.
util::Status MultipartReader::fill(const util::Context& ctx) {
  if (eof_) return util::Ok();
  if (r_ > 0) {
    std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
    w_ -= r_;
    // With r_ at 100, a bodyUntil_ of 130 becomes 30; one of 40, already behind r_, becomes 0
    // instead of wrapping below zero.
    bodyUntil_ -= std::min(bodyUntil_, r_);
    r_ = 0;
  }
  if (w_ == buf_.size()) return fail(malformed("line too long"));
  auto n = body_.Read(ctx, std::span(buf_.data() + w_, buf_.size() - w_));
  if (!n) {
    if (util::Is(n.error(), ErrEndOfBody)) {
      // The end of the body is no error here: callers first search what is buffered and fail only
      // if that isn't enough.
      eof_ = true;
      return util::Ok();
    }
    return fail(n.error());
  }
  w_ += *n;
  return util::Ok();
}

// Decides what follows the boundary text of `len` bytes found `at` bytes after r_. Returns 2 for
// the closing boundary, 1 for a complete boundary line and 0 for a mere lookalike. With 1 or 2, r_
// moves past it; with 0 nothing is consumed, though fill may have shifted the buffer. While the
// bytes at hand fit more than one answer, it reads on.
util::Result<int> MultipartReader::boundaryEnd(const util::Context& ctx, size_t at, size_t len) {
  for (;;) {
    std::string_view v(reinterpret_cast<const char*>(buf_.data()) + r_, w_ - r_);
    size_t i = at + len;
    std::string_view rest = v.substr(std::min(i, v.size()));
    if (rest.starts_with("--")) {
      r_ += i + 2;
      return 2;
    }
    if (rest != "-") {  // a lone '-' may still become the closing "--"
      size_t pad = 0;
      while (pad < rest.size() && (rest[pad] == ' ' || rest[pad] == '\t')) ++pad;
      if (pad > kMaxPadding) return fail(malformed("boundary line too long"));
      std::string_view end = rest.substr(pad);
      if (!end.empty()) {
        if (state_ == State::kStart) {
          // The first boundary line tells which line end the document uses.
          if (end[0] == '\n') {
            nl_ = "\n";
          } else if (end.starts_with("\r\n")) {
            nl_ = "\r\n";
          } else if (end != "\r") {
            return 0;
          }
        } else if (!end.starts_with(nl_) && !std::string_view(nl_).starts_with(end)) {
          return 0;
        }
        // On the first boundary a lone "\r" settles nothing yet, so the loop reads on to see
        // whether "\n" follows.
        if (end.starts_with(nl_) && (state_ != State::kStart || end != "\r")) {
          r_ += i + pad + nl_.size();
          return 1;
        }
      }
    }
    if (eof_) return fail(truncated("body ended without the closing boundary"));
    LS_TRY_STATUS(fill(ctx));
  }
}

util::Status MultipartReader::findFirstBoundary(const util::Context& ctx) {
  bool consumedAny = false;
  size_t from = 0;
  for (;;) {
    std::string_view v(reinterpret_cast<const char*>(buf_.data()) + r_, w_ - r_);
    size_t p = v.find(dashBoundary_, from);
    while (p != std::string_view::npos) {
      // A boundary line starts the body or follows a line end.
      bool lineStart = p == 0 ? !consumedAny : v[p - 1] == '\n';
      if (lineStart) {
        LS_TRY(int end, boundaryEnd(ctx, p, dashBoundary_.size()));
        if (end == 2) {
          // A closing boundary that comes first means a form without parts.
          state_ = State::kDone;
          return util::Ok();
        }
        if (end == 1) {
          // The line end before a boundary belongs to the boundary, not to the content: for "abc"
          // and CRLF the delimiter is "\r\n--abc".
          delimiter_ = nl_ + dashBoundary_;
          state_ = State::kAtDelimiter;
          return util::Ok();
        }
        // boundaryEnd may have moved the buffer; positions relative to r_
        // still hold.
        v = std::string_view(reinterpret_cast<const char*>(buf_.data()) + r_, w_ - r_);
      }
      p = v.find(dashBoundary_, p + 1);
    }
    // Preamble: drop what cannot hold the start of a boundary line.
    size_t keep = dashBoundary_.size() + 1;
    if (v.size() > keep) {
      // The tail kept has room for a boundary cut off by the buffer's end and the '\n' before it,
      // which the line start test needs. For "--abc" that is 6 bytes, so 94 of 100 are dropped.
      r_ += v.size() - keep;
      consumedAny = true;
      from = 0;
    }
    if (eof_) return fail(truncated("body ended before the first boundary"));
    LS_TRY_STATUS(fill(ctx));
  }
}

util::Result<size_t> MultipartReader::readPart(const util::Context& ctx, std::span<uint8_t> out) {
  if (failed_) return *failed_;
  // Answered before the state is checked: an empty buffer gets 0 bytes, which doesn't mean the
  // part has ended.
  if (out.empty()) return size_t{0};
  if (state_ != State::kInPart) return ErrEndOfBody;
  for (;;) {
    if (bodyUntil_ > r_) {
      size_t n = std::min(out.size(), bodyUntil_ - r_);
      std::memcpy(out.data(), buf_.data() + r_, n);
      r_ += n;
      return n;
    }
    std::string_view v(reinterpret_cast<const char*>(buf_.data()) + r_, w_ - r_);
    size_t p = v.find(delimiter_);
    if (p != std::string_view::npos) {
      if (p > 0) {
        // Content ahead of the delimiter goes out first; once it is used up, the search finds the
        // delimiter at 0.
        bodyUntil_ = r_ + p;
        continue;
      }
      LS_TRY(int end, boundaryEnd(ctx, 0, delimiter_.size()));
      if (end == 0) {
        // Releasing one byte moves the search past the false match. In "\r\n--abcd" the 'd' rules
        // out a boundary for "abc", so the "\r" goes out as content.
        bodyUntil_ = r_ + 1;  // looked like a boundary but is content
        continue;
      }
      state_ = end == 2 ? State::kDone : State::kAtDelimiter;
      return ErrEndOfBody;
    }
    size_t keep = delimiter_.size() - 1;
    if (v.size() > keep) {
      // The last bytes may be the start of a delimiter and are held back: with the 7 bytes of
      // "\r\n--abc" and 100 unread, 94 go out and 6 stay.
      bodyUntil_ = w_ - keep;
      continue;
    }
    if (eof_) return fail(truncated("body ended inside a part"));
    LS_TRY_STATUS(fill(ctx));
  }
}

util::Status MultipartReader::readHeaders(const util::Context& ctx,
                                          std::vector<std::pair<std::string, std::string>>& out) {
  out.clear();
  size_t total = 0;
  for (;;) {
    std::string_view v(reinterpret_cast<const char*>(buf_.data()) + r_, w_ - r_);
    size_t p = v.find(nl_);
    if (p == std::string_view::npos) {
      // Checked before a line end is found too, so an endless line stops here. The limit is at
      // most half the buffer, which leaves fill room to read.
      if (total + v.size() > limits_.maxHeaderBytes)
        return fail(malformed("part header too large"));
      if (eof_) return fail(truncated("body ended inside part headers"));
      LS_TRY_STATUS(fill(ctx));
      continue;
    }
    total += p + nl_.size();
    if (total > limits_.maxHeaderBytes) return fail(malformed("part header too large"));
    std::string_view line = v.substr(0, p);
    // `line` still points at the consumed bytes; they stay put until the next fill, after the line
    // has been used.
    r_ += p + nl_.size();
    if (line.empty()) return util::Ok();
    if (out.size() >= limits_.maxHeaders) return fail(malformed("too many part headers"));
    // The explicit length 3 keeps the NUL in the search set. A leading space or tab would continue
    // the previous header, a form not accepted here.
    if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos ||
        line[0] == ' ' || line[0] == '\t') {
      return fail(malformed("malformed part header"));
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
      return fail(malformed("malformed part header"));
    std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), isTokenChar)) {
      return fail(malformed("malformed part header"));
    }
    out.emplace_back(std::string(name), std::string(trimSpace(line.substr(colon + 1))));
  }
}

// Returns the same object each time, so a pointer from an earlier call then describes the new
// part. The caller needn't read a part to its end, as the rest is discarded here.
util::Result<MultipartPart*> MultipartReader::NextPart(const util::Context& ctx) {
  if (failed_) return *failed_;
  if (state_ == State::kStart) LS_TRY_STATUS(findFirstBoundary(ctx));
  if (state_ == State::kInPart) {
    uint8_t sink[16384];
    for (;;) {
      auto n = readPart(ctx, sink);
      if (!n) {
        if (!util::Is(n.error(), ErrEndOfBody)) return n.error();
        break;
      }
    }
  }
  if (state_ == State::kDone) return ErrEndOfBody;
  std::vector<std::pair<std::string, std::string>> headers;
  LS_TRY_STATUS(readHeaders(ctx, headers));
  part_.reset(std::move(headers));
  state_ = State::kInPart;
  // No content is known yet, so the first readPart starts by searching for the delimiter. Set
  // after readHeaders, whose fills may move r_.
  bodyUntil_ = r_;
  return &part_;
}

}  // namespace lodestash::http
