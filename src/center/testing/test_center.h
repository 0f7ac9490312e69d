// TestCenter: a real center inside the test process: a ledger in a folder of
// the test's choosing and the center's HTTP service on a free loopback port,
// for tests of the box's center client against the real thing.
//
//   TestCenter center(tmp.path() / "center", settings, cfg);
//   ASSERT_TRUE(center.Ok()) << center.Failure();
//   centerapi::Client client(center.URL(), signKey);
//   ...
//   center.Stop();   // the center goes away: later calls fail to connect
//
// Tests link lodestash_center and lodestash_http. Not thread-safe itself;
// the ledger and the service it serves are.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "center/center_config.h"
#include "center/ledger.h"
#include "center/server.h"
#include "http/listen.h"
#include "http/server.h"
#include "util/log.h"

namespace lodestash::center::testing {

// Settings under which leases are cheap and accounts start rich: tests that
// are not about lease economics never run out of tokens.
inline LedgerSettings GenerousSettings() {
  LedgerSettings s;
  s.defaultGraceTime = 3;
  s.bootstrapGrant = 1'000'000'000;
  s.unitDuration = std::chrono::hours(1);
  s.firstPeriodTime = 1;
  s.rate = 1;
  // Every box of a test registers from 127.0.0.1: no grant bound in reach.
  s.grantsPerAddressPerDay = 1'000'000;
  s.grantsPerDay = 1'000'000;
  return s;
}

class TestCenter {
 public:
  // `httpOpts` are the HTTP server's (its TLS context makes it an https
  // center); `storeOptions` the ledger store's.
  TestCenter(const std::filesystem::path& dir, LedgerSettings settings, Config cfg = {},
             util::Log log = {}, http::ServerOptions httpOpts = {},
             StoreOptions storeOptions = {}) {
    secure_ = httpOpts.tls != nullptr;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    auto ledger = OpenLedger(dir.string(), settings, std::move(storeOptions));
    if (!ledger) {
      failure_ = "open ledger: " + ledger.error().Message();
      return;
    }
    ledger_ = std::move(*ledger);
    server_ = NewServer(*ledger_, std::move(cfg), dir, std::move(log));
    auto listener = http::Listen("127.0.0.1", 0);
    if (!listener) {
      failure_ = "listen: " + listener.error().Message();
      return;
    }
    port_ = listener->port();
    http_ = std::make_unique<http::Server>(server_->Handler(), std::move(httpOpts));
    serving_ = std::thread(
        [this, l = std::move(*listener)]() mutable { (void)http_->Serve(std::move(l)); });
  }
  ~TestCenter() { Stop(); }
  TestCenter(const TestCenter&) = delete;
  TestCenter& operator=(const TestCenter&) = delete;

  bool Ok() const { return failure_.empty(); }
  const std::string& Failure() const { return failure_; }

  // "http://127.0.0.1:<port>" (https:// with TLS).
  std::string URL() const {
    return (secure_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
  }
  int Port() const { return port_; }
  Ledger& ledger() { return *ledger_; }
  Server& server() { return *server_; }

  // Shuts the HTTP service down (the ledger stays readable). Idempotent.
  void Stop() {
    if (http_) (void)http_->Shutdown(std::chrono::seconds(5));
    if (serving_.joinable()) serving_.join();
  }

 private:
  std::string failure_;
  std::unique_ptr<Ledger> ledger_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<http::Server> http_;
  std::thread serving_;
  int port_ = 0;
  bool secure_ = false;
};

}  // namespace lodestash::center::testing
