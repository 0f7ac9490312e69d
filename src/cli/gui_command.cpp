// `gui` (also what runs without arguments): the box behind the local web UI.
// Serves the page and its API on a local port until SIGINT, SIGTERM, the
// page's quit button or an applied update ends it.
#include <arpa/inet.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <boost/url/parse.hpp>

#include "cli/commands.h"
#include "cli/signals.h"
#include "http/listen.h"
#include "http/server.h"
#include "platform/platform.h"
#include "util/atomic_file.h"
#include "util/format.h"
#include "webui/local_trust.h"
#include "webui/server.h"

#ifndef LODESTASH_DEFAULT_CENTER_URL
#define LODESTASH_DEFAULT_CENTER_URL "http://127.0.0.1:9090"
#endif

namespace lodestash::cli {

namespace {

using namespace std::chrono_literals;

constexpr int kPortAttempts = 10;
constexpr util::Duration kShutdownGrace = 5s;
constexpr util::Duration kBrowserDelay = 300ms;

bool isWildcard(const std::string& bind) {
  return bind.empty() || bind == "0.0.0.0" || bind == "::" || bind == "[::]";
}

bool isLoopback(const std::string& bind) {
  if (bind == "localhost") return true;
  in_addr v4;
  if (::inet_pton(AF_INET, bind.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  return ::inet_pton(AF_INET6, bind.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// The address to show and open: a wildcard bind is reached on loopback,
// and an IPv6 literal needs brackets in a URL.
std::string shownURL(const std::string& bind, int port) {
  std::string host = isWildcard(bind) ? "127.0.0.1" : bind;
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  return fmt::format("http://{}:{}/", host, port);
}

// What the build's default -center-url is, in words: the help prints the URL
// itself, but not whether it is a public network or a center on this machine.
std::string defaultCenterHelp(std::string_view url) {
  if (url.empty()) return "This build sets no default center.";
  auto parsed = boost::urls::parse_uri(url);
  if (parsed && isLoopback(std::string(parsed->host_address()))) {
    return "This build's default is a center on this machine (where \"lodestash center\" "
           "serves on its default port), not a public network.";
  }
  return "This build's default is the center it was made for.";
}

// Waits until ctx ends.
void waitDone(const util::Context& ctx) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  ctx.Wait(cv, lk, [] { return false; });
}

}  // namespace

util::Status cmdGui(std::vector<std::string> args) {
  util::FlagSet fs("gui");
  std::string* dataFlag = fs.String("data", "data", "directory holding this box's data");
  int64_t* httpPort = fs.Int("http-port", 8787, "local web UI port");
  int64_t* p2pPort =
      fs.Int("p2p-port", 4001, "default libp2p port offered at setup time (changeable there)");
  std::string* bind = fs.String("bind", "127.0.0.1", "address the web UI listens on");
  bool* noBrowser = fs.Bool("no-browser", false, "don't automatically open a browser window");
  int64_t* economyInterval =
      fs.Int("economy-interval", 0,
             "seconds between billing/eviction poll ticks (0 = default 5 min; shrink for testing a "
             "deposit/grace-period cycle without a long wait)");
  std::string* centerURL = fs.String(
      "center-url", LODESTASH_DEFAULT_CENTER_URL,
      "token economy center this box uses \u2014 only takes effect at first-time setup, empty "
      "disables the economy layer entirely. " +
          defaultCenterHelp(LODESTASH_DEFAULT_CENTER_URL));
  LS_TRY_STATUS(parseFlags(fs, args));

  std::error_code ec;
  std::filesystem::path dataDir = std::filesystem::absolute(*dataFlag, ec);
  if (ec) return util::SysError("resolve " + *dataFlag, ec.value());
  dataDir = dataDir.lexically_normal();
  if (dataDir.has_relative_path() && !dataDir.has_filename()) dataDir = dataDir.parent_path();
  LS_TRY_STATUS(util::MakeDirs(dataDir, 0700));
  util::Log log = util::FileLog(dataDir, "lodestash.log");

  auto server = webui::Server::New(dataDir, static_cast<int>(*p2pPort), {},
                                   std::chrono::seconds(*economyInterval), *centerURL, log);

  const char* selfUpdate = std::getenv("LODESTASH_SELFUPDATE");
  bool wait = selfUpdate && std::string_view(selfUpdate) == "1";
  auto listener =
      http::ListenWithFallback(*bind, static_cast<int>(*httpPort), kPortAttempts, wait, log);
  if (!listener) {
    log("fatal: {}", listener.error());
    return listener.error();
  }
  const int port = listener->port();
  if (!isLoopback(*bind)) {
    log("warning: the web UI has no authentication and listens on {}: anyone who can reach this "
        "address can use this box",
        isWildcard(*bind) ? "every interface" : *bind);
  }

  // Only requests a page of this UI (or a local program) could send get
  // through; the UI has no login of its own.
  webui::LocalTrust trust(*bind, port);
  http::ServerOptions opts;
  opts.idleTimeout = util::Duration(0);
  opts.readTimeout = util::Duration(0);
  http::Server httpServer(trust.Guard(server->Handler()), opts);

  auto [ctx, cancel] = util::WithCancel(util::Context::Background());
  auto signals = std::make_unique<SignalCancel>(cancel);
  server->SetQuitFunc(cancel);
  std::thread stopper([&, ctx = ctx] {
    waitDone(ctx);
    server->Stop();
    (void)httpServer.Shutdown(kShutdownGrace);
  });

  const std::string url = shownURL(*bind, port);
  log("lodestash web UI: {} (data: {})", url, dataDir.string());
  std::thread browser;
  if (!*noBrowser) {
    browser = std::thread([ctx = ctx, url, log] {
      if (!ctx.SleepFor(kBrowserDelay)) return;
      if (auto st = platform::OpenBrowser(url); !st) {
        log("could not auto-open a browser (open {} manually): {}", url, st.error());
      }
    });
  }

  util::Status served = httpServer.Serve(std::move(*listener));
  cancel();
  stopper.join();
  if (browser.joinable()) browser.join();
  signals.reset();  // a second signal now ends the process at once
  server.reset();   // stops the box and waits for its tasks
  if (!served && !util::Is(served.error(), http::ErrServerClosed)) {
    log("fatal: {}", served.error());
    return served.error();
  }
  return util::Ok();
}

}  // namespace lodestash::cli
