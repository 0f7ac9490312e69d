/*
 * Scan is a state machine that can stop at any byte: position, depth and string state live in the
 * members, so a value cut inside a string or right after a backslash goes on with the next, longer
 * buffer. Both kinds of bracket move one depth counter, so [} balances here and is left to the
 * parser. Each return without an error saves the position first.
 */
#include "util/json_scanner.h"

#include <cstring>

namespace lodestash::util::json {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool endsScalar(char c) {
  return isSpace(c) || c == ',' || c == ']' || c == '}' || c == '[' || c == '{' || c == '"' ||
         c == ':';
}

}  // namespace

Result<std::optional<size_t>> ValueScanner::Scan(std::string_view buf, bool atEof) {
  const char* data = buf.data();
  const size_t n = buf.size();
  size_t i = pos_;
  while (i < n) {
    if (inString_) {
      if (escape_) {
        escape_ = false;
        ++i;
        continue;
      }
      // Strings hold the bulk of a message (a block in base64): jump to the
      // next quote and only walk byte by byte when a backslash precedes it.
      const void* q = std::memchr(data + i, '"', n - i);
      size_t quote = q ? static_cast<const char*>(q) - data : n;
      const void* b = std::memchr(data + i, '\\', quote - i);
      if (b) {
        // The byte after a backslash is passed over unread, so an escaped quote cannot close the
        // string.
        i = static_cast<const char*>(b) - data + 1;
        escape_ = true;
        continue;
      }
      if (!q) {
        i = n;
        break;
      }
      inString_ = false;
      i = quote + 1;
      // Outside brackets the string is the whole value; inside, it is one key or element.
      if (depth_ == 0) {
        pos_ = i;
        return std::optional<size_t>(i);
      }
      continue;
    }
    char c = data[i];
    if (!started_) {
      if (isSpace(c)) {
        ++i;
        continue;
      }
      started_ = true;
      if (c == '"') {
        inString_ = true;
      } else if (c == '{' || c == '[') {
        depth_ = 1;
      } else if (c == '}' || c == ']' || c == ',' || c == ':') {
        return Errorf("invalid character '{}' looking for beginning of value", c);
      } else {
        scalar_ = true;
      }
      ++i;
      continue;
    }
    if (scalar_) {
      if (endsScalar(c)) {
        // The ending byte is not part of the value: "true," ends at 4.
        pos_ = i;
        return std::optional<size_t>(i);
      }
      ++i;
      continue;
    }
    if (c == '"') {
      inString_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if (c == '}' || c == ']') {
      if (--depth_ == 0) {
        pos_ = i + 1;
        return std::optional<size_t>(i + 1);
      }
    }
    ++i;
  }
  pos_ = n;
  if (scalar_ && atEof) return std::optional<size_t>(n);
  return std::optional<size_t>();
}

}  // namespace lodestash::util::json
