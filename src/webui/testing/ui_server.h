// TestUI: a web UI Server over a data directory, served on a free loopback
// port behind the local trust guard as `gui` serves it, with boxes on
// loopback hosts (no mDNS), and helpers to call its API.
//
//   TestUI ui(tmp.path() / "box");
//   auto r = ui.Post("/api/init", R"({"passphrase":"correct horse"})");
//   EXPECT_EQ(r.status, 200);
//   EXPECT_EQ(r.json["unlocked"], true);
//
// Header-only, for tests. Not thread-safe itself; the server it runs is.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/testing/live_server.h"
#include "p2p/host/host.h"
#include "util/json.h"
#include "webui/local_trust.h"
#include "node/testing/loopback_options.h"
#include "webui/server.h"

namespace lodestash::webui::testing {

// Node options for tests: loopback hosts without mDNS, candidate retries
// shortened.
inline node::Options LoopbackNodeOptions() {
  node::Options o = node::testing::LoopbackOptions();
  o.clientTuning.candidateCheckRetryDelay = std::chrono::milliseconds(50);
  return o;
}

// An answer with its body parsed as JSON (null when it is not JSON).
struct Answer {
  int status = 0;
  std::string body;
  util::json::Value json;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (http::EqualFold(k, name)) return v;
    }
    return {};
  }
};

class TestUI {
 public:
  explicit TestUI(std::filesystem::path dir, std::string centerURL = "", Options opts = {},
                  util::Log log = {})
      : dir_(std::move(dir)) {
    if (!opts.node.newHost) opts.node = LoopbackNodeOptions();
    server_ = Server::New(dir_, 0, {}, util::Duration(0), std::move(centerURL), std::move(log),
                          std::move(opts));
    // The guard needs the port, known once the server listens.
    live_ = std::make_unique<http::testing::LiveServer>(
        [this](const util::Context& ctx, http::ResponseWriter& w, http::Request& r) {
          trust_->Guard(server_->Handler())(ctx, w, r);
        });
    trust_ = std::make_unique<LocalTrust>("127.0.0.1", live_->port());
  }
  ~TestUI() {
    live_.reset();  // no request runs on the server from here on
    server_.reset();
  }

  Server& server() { return *server_; }
  http::testing::LiveServer& live() { return *live_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::string url(std::string_view path) const { return live_->url(path); }

  Answer Send(const std::string& method, std::string_view path, std::string body = "",
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto r = live_->Send(method, path, std::move(body), std::move(headers));
    Answer a{r.status, r.body, util::json::Value(), r.headers};
    if (auto v = util::json::Parse(r.body)) a.json = std::move(*v);
    return a;
  }
  Answer Get(std::string_view path) { return Send("GET", path); }
  Answer Post(std::string_view path, std::string body = "") {
    return Send("POST", path, std::move(body));
  }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<LocalTrust> trust_;
  std::unique_ptr<http::testing::LiveServer> live_;
};

}  // namespace lodestash::webui::testing
