// Test helpers for self-update: ZIP archives built in memory, and a loopback
// HTTP server that serves release archives and their signatures.
//
//   ReleaseServer server;
//   std::string zip = MakeZip({{"lodestash", Program("new", 1 << 20)}});
//   std::string url = server.Publish("/r/update.zip", zip, signingKey);
//   ... Apply(ctx, url, opts) ...
//
// Header-only, for tests (links libzip through lodestash_selfupdate).
#pragma once

#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "crypto/ed25519.h"
#include "http/testing/live_server.h"
#include "util/hex.h"
#include "util/testing/temp_dir.h"

namespace lodestash::selfupdate::testing {

inline std::string ReadWholeFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A ZIP archive with these entries in this order; a name ending in '/' is a
// folder. Entries are stored (not compressed) when `store` is set.
inline std::string MakeZip(const std::vector<std::pair<std::string, std::string>>& entries,
                           bool store = false) {
  util::testing::TempDir tmp("zip-");
  std::filesystem::path path = tmp.path() / "a.zip";
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(z, nullptr);
  for (const auto& [name, content] : entries) {
    if (!name.empty() && name.back() == '/') {
      EXPECT_GE(zip_dir_add(z, name.c_str(), 0), 0);
      continue;
    }
    // libzip keeps the buffer until zip_close; the entries outlive it.
    zip_source_t* src = zip_source_buffer(z, content.data(), content.size(), 0);
    zip_int64_t at = zip_file_add(z, name.c_str(), src, 0);
    EXPECT_GE(at, 0);
    if (store && at >= 0)
      zip_set_file_compression(z, static_cast<zip_uint64_t>(at), ZIP_CM_STORE, 0);
  }
  EXPECT_EQ(zip_close(z), 0);
  return ReadWholeFile(path);
}

// `n` bytes that do not compress to nothing, starting with `tag`.
inline std::string Program(std::string_view tag, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7919 + 13) % 251);
  s.replace(0, tag.size(), tag);
  return s;
}

// The hex signature file of `archive` under a 64-byte Ed25519 key.
inline std::string HexSignature(const std::string& archive, const Bytes& key) {
  return util::HexEncode(crypto::Sign(key, AsBytes(archive))) + "\n";
}

// Serves fixed answers by path on a loopback port; anything else is a 404.
class ReleaseServer {
 public:
  ReleaseServer()
      : server_([this](const util::Context&, http::ResponseWriter& w, http::Request& r) {
          std::string body;
          int status = 0;
          {
            std::lock_guard lock(mu_);
            if (auto to = redirects_.find(r.path); to != redirects_.end()) {
              w.SetHeader("Location", to->second);
              return w.WriteHeader(302);
            }
            auto it = files_.find(r.path);
            if (it == files_.end()) return http::WritePlainError(w, 404, "404 page not found");
            status = it->second.first;
            body = it->second.second;
          }
          w.WriteHeader(status);
          (void)w.Write(body);
        }) {}
  void Put(const std::string& path, std::string body, int status = 200) {
    std::lock_guard lock(mu_);
    files_[path] = {status, std::move(body)};
  }
  // Answers `path` with a 302 to `location`.
  void Redirect(const std::string& path, std::string location) {
    std::lock_guard lock(mu_);
    redirects_[path] = std::move(location);
  }
  void Clear() {
    std::lock_guard lock(mu_);
    files_.clear();
    redirects_.clear();
  }
  // Serves the archive at `path` and its hex signature by `key` beside it;
  // the archive's URL.
  std::string Publish(const std::string& path, const std::string& archive, const Bytes& key) {
    Put(path, archive);
    Put(path + ".sig", HexSignature(archive, key));
    return url(path);
  }
  std::string url(std::string_view path) const { return server_.url(path); }

 private:
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> files_;
  std::map<std::string, std::string> redirects_;
  http::testing::LiveServer server_;
};

}  // namespace lodestash::selfupdate::testing
