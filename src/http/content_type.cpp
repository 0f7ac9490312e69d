/*
 * Finds the media type of a file in two independent ways: by looking up the name's last extension
 * in a table, or by matching the content's leading bytes against signatures. Sniffing tries HTML,
 * XML, exact prefixes, masked patterns and MP4 in that order and stops at the first match. Without
 * a match, a scan for control bytes chooses between plain text and a generic binary type. A
 * separate check tells whether a type string names a markup format that can carry script. The
 * tables are constant and no call leaves state behind.
 */
#include "http/content_type.h"

#include <cstdint>
#include <utility>

namespace lodestash::http {

namespace {

// Keys must be lower case and start with the dot, because the lookup lowers the name's extension
// and then compares for equality.
constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
    {".aac", "audio/aac"},
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".flac", "audio/flac"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".m4a", "audio/mp4"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mov", "video/quicktime"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".oga", "audio/ogg"},
    {".ogg", "audio/ogg"},
    {".ogv", "video/ogg"},
    {".opus", "audio/ogg"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".xhtml", "application/xhtml+xml"},
    {".xml", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool isWhitespace(uint8_t b) {
  return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' ';
}

// Bytes that never occur in text (WHATWG "binary data byte").
bool isBinary(uint8_t b) {
  // Tab, line feed, form feed, carriage return and escape (0x1b) are left out, and so are the
  // bytes from 0x80 up, so UTF-8 text passes.
  return b <= 0x08 || b == 0x0b || (b >= 0x0e && b <= 0x1a) || (b >= 0x1c && b <= 0x1f);
}

// An HTML signature: the text, ignoring letter case, after leading white
// space, followed by a space or '>'.
bool htmlSig(std::string_view data, std::string_view sig) {
  size_t i = 0;
  while (i < data.size() && isWhitespace(static_cast<uint8_t>(data[i]))) ++i;
  data.remove_prefix(i);
  // One byte more than the signature is needed for the terminator, which keeps "<B" from matching
  // "<BLINK>".
  if (data.size() < sig.size() + 1) return false;
  for (size_t k = 0; k < sig.size(); ++k) {
    char want = sig[k];
    char got = data[k];
    // Clearing bit 0x20 turns 'b' (0x62) into 'B' (0x42). Only letters of the signature get this;
    // '<', '!' and '1' must match as they are.
    if (want >= 'A' && want <= 'Z') got = static_cast<char>(got & 0xDF);
    if (got != want) return false;
  }
  char end = data[sig.size()];
  return end == ' ' || end == '>';
}

// A fixed pattern, with 0x00 in `mask` meaning "any byte" at that place.
bool maskedSig(std::string_view data, std::string_view mask, std::string_view pat) {
  // mask must be at least as long as pat, and pat must hold 0x00 wherever mask does, since the
  // masked data byte is 0 there.
  if (data.size() < pat.size()) return false;
  for (size_t i = 0; i < pat.size(); ++i) {
    if ((static_cast<uint8_t>(data[i]) & static_cast<uint8_t>(mask[i])) !=
        static_cast<uint8_t>(pat[i])) {
      return false;
    }
  }
  return true;
}

bool mp4Sig(std::string_view data) {
  if (data.size() < 12) return false;
  auto u8 = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(data[i])); };
  uint32_t boxSize = u8(0) << 24 | u8(1) << 16 | u8(2) << 8 | u8(3);
  // The size is big-endian: 00 00 00 18 is 24, and the loop then compares at offsets 8, 16 and 20.
  // The whole box must lie within the data, which also keeps the loop's reads in range.
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (size_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the minor version, not a brand
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

using namespace std::string_view_literals;

constexpr std::string_view kHTMLSigs[] = {"<!DOCTYPE HTML",
                                          "<HTML",
                                          "<HEAD",
                                          "<SCRIPT",
                                          "<IFRAME",
                                          "<H1",
                                          "<DIV",
                                          "<FONT",
                                          "<TABLE",
                                          "<A",
                                          "<STYLE",
                                          "<TITLE",
                                          "<B",
                                          "<BODY",
                                          "<BR",
                                          "<P",
                                          "<!--"};

struct Exact {
  std::string_view prefix;
  std::string_view type;
};
// The sv suffix keeps each literal's full length; taken as a plain C string, an entry would end at
// its first 0x00. No entry is a prefix of another, so their order does not matter.
constexpr Exact kExactSigs[] = {
    {"%PDF-"sv, "application/pdf"},
    {"%!PS-Adobe-"sv, "application/postscript"},
    {"\xFE\xFF"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFE"sv, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"},
    {"\x00\x00\x01\x00"sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "image/x-icon"},
    {"BM"sv, "image/bmp"},
    {"GIF87a"sv, "image/gif"},
    {"GIF89a"sv, "image/gif"},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
    {"\xFF\xD8\xFF"sv, "image/jpeg"},
    {"ID3"sv, "audio/mpeg"},
    {"OggS\x00"sv, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, "audio/midi"},
    {"\x1A\x45\xDF\xA3"sv, "video/webm"},
    {"\x00\x01\x00\x00"sv, "font/ttf"},
    {"OTTO"sv, "font/otf"},
    {"ttcf"sv, "font/collection"},
    {"wOFF"sv, "font/woff"},
    {"wOF2"sv, "font/woff2"},
    {"\x1F\x8B\x08"sv, "application/x-gzip"},
    {"PK\x03\x04"sv, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
    {"\x00\x61\x73\x6D"sv, "application/wasm"},
};

struct Masked {
  std::string_view mask, pat, type;
};
// \x41 is 'A', which written plainly after \x00 would be read as another digit of that escape.
constexpr Masked kMaskedSigs[] = {
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv,
     "image/webp"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00\x41IFF"sv,
     "audio/aiff"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00\x41VI "sv,
     "video/avi"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv,
     "audio/wave"},
};

}  // namespace

std::string TypeByExtension(std::string_view name) {
  // Only the last path part counts, so a dot in a directory name starts no extension. "a.tar.gz"
  // yields ".gz".
  size_t slash = name.find_last_of('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot));
  for (char& c : ext) c = lower(c);
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return std::string(type);
  }
  return {};
}

std::string DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  for (std::string_view sig : kHTMLSigs) {
    if (htmlSig(data, sig)) return "text/html; charset=utf-8";
  }
  {
    size_t i = 0;
    while (i < data.size() && isWhitespace(static_cast<uint8_t>(data[i]))) ++i;
    if (data.substr(i).starts_with("<?xml")) return "text/xml; charset=utf-8";
  }
  // The byte order marks have to be seen before the control-byte scan below: ASCII characters in
  // UTF-16 each carry a 0x00 byte, which would make the text come out as binary.
  for (const Exact& e : kExactSigs) {
    if (data.starts_with(e.prefix)) return std::string(e.type);
  }
  for (const Masked& m : kMaskedSigs) {
    if (maskedSig(data, m.mask, m.pat)) return std::string(m.type);
  }
  if (mp4Sig(data)) return "video/mp4";
  for (char c : data) {
    if (isBinary(static_cast<uint8_t>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

bool IsActiveContentType(std::string_view contentType) {
  // "Text/HTML ; charset=utf-8" becomes "text/html": the parameters and the spaces before them are
  // cut off, then the rest is lowered.
  std::string t(contentType.substr(0, contentType.find(';')));
  while (!t.empty() && t.back() == ' ') t.pop_back();
  for (char& c : t) c = lower(c);
  // The suffix test covers XML-based types that are not listed by name, such as
  // application/atom+xml.
  return t == "text/html" || t == "application/xhtml+xml" || t == "image/svg+xml" ||
         t == "text/xml" || t == "application/xml" || t.ends_with("+xml");
}

}  // namespace lodestash::http
