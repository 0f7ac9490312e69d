/*
 * Converts query strings and path segments to and from their escaped form, and holds the small
 * helpers handlers use on requests and answers. ParseQuery cuts the text at '&' and decodes each
 * half with Unescape; Encode goes the other way through QueryEscape. Path and query escaping share
 * one routine, and a flag selects their differences. Nothing here keeps state between calls.
 */
#include "http/request.h"

#include <algorithm>

#include "util/ascii.h"

namespace lodestash::http {

bool EqualFold(std::string_view a, std::string_view b) {
  return util::EqualFoldAscii(a, b);
}

// A missing key and a key with an empty value both give an empty string; Has tells them apart.
std::string QueryValues::Get(std::string_view key) const {
  for (const auto& [k, v] : items_) {
    if (k == key) return v;
  }
  return {};
}

bool QueryValues::Has(std::string_view key) const {
  for (const auto& kv : items_) {
    if (kv.first == key) return true;
  }
  return false;
}

std::string QueryValues::Encode() const {
  // A copy is sorted, so Items() keeps the order of appearance.
  auto sorted = items_;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : sorted) {
    // Empty only before the first pair, since every pair adds at least '='.
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

std::string escape(std::string_view s, bool query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // Go's PathEscape leaves sub-delimiters and ':' '@' alone but never '/'.
    bool keep = unreserved(c) || (!query && (c == '$' || c == '&' || c == '+' || c == ',' ||
                                             c == ':' || c == ';' || c == '=' || c == '@'));
    if (keep) {
      out += c;
    } else if (query && c == ' ') {
      out += '+';
    } else {
      // char may be signed, and a negative value would give a negative index into kHex. The byte
      // 0xC3 becomes "%C3".
      auto u = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

}  // namespace

// On failure `out` holds whatever was decoded before the bad escape, so callers must not use it.
bool Unescape(std::string_view in, bool plusIsSpace, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must exist: "%41" has size 3 and passes at i = 0, "%4" has size 2 and fails.
      if (i + 2 >= in.size()) return false;
      int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return true;
}

std::string PathEscape(std::string_view s) { return escape(s, false); }
std::string QueryEscape(std::string_view s) { return escape(s, true); }

QueryValues ParseQuery(std::string_view raw) {
  QueryValues q;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    // The rest is advanced before any `continue` below, so a skipped pair cannot stall the loop.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    std::string key, value;
    // Without '=' eq is npos and substr takes the whole pair: "flag" becomes a key with an empty
    // value.
    if (!Unescape(pair.substr(0, eq), true, key)) continue;
    if (eq != std::string_view::npos && !Unescape(pair.substr(eq + 1), true, value)) continue;
    q.Add(std::move(key), std::move(value));
  }
  return q;
}

std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

util::Result<std::string> ReadBody(const util::Context& ctx, Request& r, size_t maxBytes) {
  // The declared length may be absent or untrue, so ReadAll below still gets the cap.
  if (r.contentLength && *r.contentLength > maxBytes) return ErrBodyTooLarge;
  if (!r.body) return std::string();
  return ReadAll(ctx, *r.body, maxBytes);
}

// Headers are set before the status and body because they are ignored once the head is sent. The
// write's result is dropped, as the function has no way to report it.
void WritePlainError(ResponseWriter& w, int status, std::string_view text) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string line(text);
  line += '\n';
  (void)w.Write(line);
}

}  // namespace lodestash::http
