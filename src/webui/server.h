// The web UI server: the page, and the JSON API through which a browser
// creates a box (or recreates it from its recovery phrase), unlocks and
// locks it, quits the program, and works with the running box.
//
//   auto s = Server::New(dir, 4001, "", 0s, centerURL, log);
//   LocalTrust trust(bind, port);
//   http::Server http(trust.Guard(s->Handler()));
//   s->SetQuitFunc(cancel);
//   ... serve ...
//   s->Stop();
//
// States: "not initialized" (no configuration), "locked" (configuration,
// no running box) and "unlocked" (a running box). The first state is locked
// when the data directory holds a configuration that loads, else not
// initialized. init and recover create a box and start it; unlock starts
// it with the passphrase; lock stops it. These requests hold the state lock
// while they start or stop the box (recover also while it rebuilds the
// space from the network), so they are strictly ordered. The box's routes
// read the running box under that lock and then work on it without it: a
// lock does not wait for them, and the box they hold stays alive (stopped)
// until they end.
//
// Thread-safety: every method may be called from any thread; the handler
// serves many requests at once. Lifetimes: the Server must outlive the
// HTTP server serving its Handler. Destroying it stops the box and waits for
// the box's tasks and the Server's own delayed tasks (the quit call).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "http/request.h"
#include "http/router.h"
#include "node/node.h"
#include "selfupdate/selfupdate.h"
#include "util/bytes.h"
#include "util/context.h"
#include "util/log.h"
#include "util/thread_annotations.h"

namespace lodestash::webui {

using namespace std::chrono_literals;

// How long a recovery from the phrase may rebuild the space from the network.
inline constexpr util::Duration kRecoverTimeout = 45s;
// How long after answering quit (or an applied update) the program ends.
inline constexpr util::Duration kQuitDelay = 200ms;

// What tests change about the server; the defaults are the program's.
struct Options {
  node::Options node;               // how boxes are started
  selfupdate::ApplyOptions update;  // how an update is installed
  util::Duration recoverTimeout = kRecoverTimeout;
};

class Server {
 public:
  // Loads the configuration of `dir` (absolute). When it loads and
  // defaultP2PPort > 0, that port replaces its ListenPort in memory. An
  // absent log logs nothing. economyInterval <= 0: each component's
  // default. centerURL goes into configurations created here.
  static std::unique_ptr<Server> New(std::filesystem::path dir, int defaultP2PPort,
                                     std::filesystem::path rendezvousDir,
                                     util::Duration economyInterval, std::string centerURL,
                                     util::Log log, Options opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Every route. GET routes also answer HEAD; GET of any other path answers
  // the page; another method on a path without a route of that method
  // answers 405. Valid while the Server lives.
  http::Handler Handler() const { return router_.AsHandler(); }

  // Stops the running box, if any, without forgetting it.
  void Stop();
  // What quit (and an applied update) calls to end the program.
  void SetQuitFunc(std::function<void()> quit);
  // The running box, or null while locked or not initialized.
  std::shared_ptr<node::Node> currentNode() const;

 private:
  Server() = default;

  void routes();
  // Answers 409 "locked" and returns null while no box runs.
  std::shared_ptr<node::Node> requireNode(http::ResponseWriter& w) const;
  // Starts a box on `cfg` (a copy is handed to the box).
  util::Result<std::shared_ptr<node::Node>> startNode(const config::Config& cfg, Bytes masterKey,
                                                      std::optional<Bytes> signKey) REQUIRES(mu_);
  // The configuration, keys and identity of a new box; the configuration is
  // saved. Errors carry apiErr.
  util::Result<config::Config> createInstance(const std::string& passphrase, int64_t port,
                                              const Bytes& masterKey, const Bytes& signKey);
  // Runs fn after `delay` on a task that the destructor joins (skipped when
  // the Server goes first).
  void after(util::Duration delay, std::function<void()> fn);
  void quitSoon();
  void forgetKey() REQUIRES(mu_);

  // ---- handlers ----
  void handleIndex(const util::Context&, http::ResponseWriter&, http::Request&);
  void handleState(const util::Context&, http::ResponseWriter&, http::Request&);
  void handleInit(const util::Context&, http::ResponseWriter&, http::Request&);
  void handleRecover(const util::Context&, http::ResponseWriter&, http::Request&);
  void handleUnlock(const util::Context&, http::ResponseWriter&, http::Request&);
  void handleLock(const util::Context&, http::ResponseWriter&, http::Request&);
  void handleQuit(const util::Context&, http::ResponseWriter&, http::Request&);

  void handleStatus(const util::Context&, http::ResponseWriter&, http::Request&);
  void handleProviderConfig(const util::Context&, http::ResponseWriter&, http::Request&);
  void handleSetCacheRetention(const util::Context&, http::ResponseWriter&, http::Request&);
  void handleClearCache(const util::Context&, http::ResponseWriter&, http::Request&);
  void handleDiskSpace(const util::Context&, http::ResponseWriter&, http::Request&);
  void handleBrowserLog(const util::Context&, http::ResponseWriter&, http::Request&);

  void handleSpaceUpload(const util::Context&, http::ResponseWriter&, http::Request&);
  void handleSyncMetadata(const util::Context&, http::ResponseWriter&, http::Request&);
  void handleDelete(const util::Context&, http::ResponseWriter&, http::Request&);
  void handleSyncToLocal(const util::Context&, http::ResponseWriter&, http::Request&);
  void handleDownload(const util::Context&, http::ResponseWriter&, http::Request&);
  void handleView(const util::Context&, http::ResponseWriter&, http::Request&);

  void handleEconomyStatus(const util::Context&, http::ResponseWriter&, http::Request&);
  void handleTokenRequestCreate(const util::Context&, http::ResponseWriter&, http::Request&);
  void handleTokenRequestsList(const util::Context&, http::ResponseWriter&, http::Request&);
  void handleTicketCreate(const util::Context&, http::ResponseWriter&, http::Request&);
  void handleTicketMessage(const util::Context&, http::ResponseWriter&, http::Request&);
  void handleTicketClose(const util::Context&, http::ResponseWriter&, http::Request&);
  void handleTicketsList(const util::Context&, http::ResponseWriter&, http::Request&);

  void handleReleaseCheck(const util::Context&, http::ResponseWriter&, http::Request&);
  void handleAllReleases(const util::Context&, http::ResponseWriter&, http::Request&);
  void handleApplyUpdate(const util::Context&, http::ResponseWriter&, http::Request&);

  std::filesystem::path dir_;
  int defaultP2PPort_ = 0;
  std::filesystem::path rendezvousDir_;
  util::Duration economyInterval_{0};
  std::string centerURL_;
  util::Log log_;
  Options opts_;
  http::Router router_{http::RouterOptions{.headUsesGet = true}};

  mutable std::mutex mu_;
  // Absent: not initialized. The box runs on a copy; lock takes the box's
  // copy back, so settings it changed carry over to the next unlock.
  std::optional<config::Config> cfg_ GUARDED_BY(mu_);
  std::shared_ptr<node::Node> n_ GUARDED_BY(mu_);  // absent: locked
  Bytes key_ GUARDED_BY(mu_);                      // the master key while unlocked
  std::function<void()> quit_ GUARDED_BY(mu_);
  std::mutex updateMu_;  // held while an update is applied

  // The Server's own lifetime, which ends the delayed tasks' waits.
  std::pair<util::Context, util::CancelFunc> life_ = util::WithCancel(util::Context::Background());
  std::mutex tasksMu_;
  std::vector<std::thread> tasks_ GUARDED_BY(tasksMu_);
};

}  // namespace lodestash::webui
