/*
 * Pins down three lookups with literal inputs: a type guessed from a file name, a type guessed
 * from leading bytes, and whether a type counts as active. The tests share no state, so their
 * order doesn't matter. The sniffing cases sit in a table whose names label a failed row.
 */
#include "http/content_type.h"

#include <gtest/gtest.h>

namespace lodestash::http {
namespace {

using namespace std::string_view_literals;

TEST(ContentType, ByExtension) {
  EXPECT_EQ(TypeByExtension("a/b/photo.JPG"), "image/jpeg");
  EXPECT_EQ(TypeByExtension("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(TypeByExtension("clip.mp4"), "video/mp4");
  EXPECT_EQ(TypeByExtension("notes"), "");
  EXPECT_EQ(TypeByExtension("dir.d/notes"), "");  // a dot in a folder is no extension
  EXPECT_EQ(TypeByExtension("x.unknownext"), "");
}

TEST(ContentType, Sniffing) {
  struct Case {
    const char* name;
    // Rows with NUL bytes need the sv suffix: built from a plain char pointer, the view would stop
    // at the first NUL, leaving five bytes of "RIFF\x10\0\0\0WEBPVP8 ".
    std::string_view data;
    const char* want;
  } cases[] = {
      {"empty", "", "text/plain; charset=utf-8"},
      {"html after white space", " \n<!doctype html><p>", "text/html; charset=utf-8"},
      {"html tag needs its end", "<bodyx", "text/plain; charset=utf-8"},
      {"html comment", "<!-- x", "text/html; charset=utf-8"},
      {"xml", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.7\n", "application/pdf"},
      {"png", "\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR"sv, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0"sv, "image/jpeg"},
      {"gif", "GIF89a....", "image/gif"},
      {"webp", "RIFF\x10\0\0\0WEBPVP8 "sv, "image/webp"},
      {"wave", "RIFF\x10\0\0\0WAVEfmt "sv, "audio/wave"},
      {"mp4",
       "\0\0\0\x18"
       "ftypmp42\0\0\0\0mp42isom"sv,
       "video/mp4"},
      {"webm", "\x1A\x45\xDF\xA3\x01"sv, "video/webm"},
      {"zip", "PK\x03\x04"sv, "application/zip"},
      {"utf-8 text", "hello, w\xC3\xB6rld\n", "text/plain; charset=utf-8"},
      {"binary", "\x01\x02\x03"sv, "application/octet-stream"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DetectContentType(c.data), c.want) << c.name;
  }
  // Only the first 512 bytes count.
  std::string late(600, 'a');
  // Offset 550 lies past the limit, so this control byte must not turn the text into
  // application/octet-stream as in the "binary" row.
  late[550] = '\x01';
  EXPECT_EQ(DetectContentType(late), "text/plain; charset=utf-8");
}

TEST(ContentType, ActiveTypes) {
  // Parameters after the type and upper-case letters must not hide an active type.
  for (const char* t : {"text/html; charset=utf-8", "image/svg+xml", "text/xml; charset=utf-8",
                        "application/xhtml+xml", "TEXT/HTML"}) {
    EXPECT_TRUE(IsActiveContentType(t)) << t;
  }
  for (const char* t : {"image/png", "text/plain; charset=utf-8", "application/pdf", "video/mp4"}) {
    EXPECT_FALSE(IsActiveContentType(t)) << t;
  }
}

}  // namespace
}  // namespace lodestash::http
