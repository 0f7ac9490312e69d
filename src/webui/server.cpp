// The Server's construction, route table, lifecycle and the page.
#include "webui/server.h"

#include "webui/respond.h"

namespace lodestash::embedded {
// static/index.html at the top of the source tree, embedded by the build.
extern const std::string_view kIndexPage;
}  // namespace lodestash::embedded

namespace lodestash::webui {

std::unique_ptr<Server> Server::New(std::filesystem::path dir, int defaultP2PPort,
                                    std::filesystem::path rendezvousDir,
                                    util::Duration economyInterval, std::string centerURL,
                                    util::Log log, Options opts) {
  // The constructor is private, which std::make_unique cannot reach, hence the plain new.
  std::unique_ptr<Server> s(new Server);
  s->dir_ = std::move(dir);
  s->defaultP2PPort_ = defaultP2PPort;
  s->rendezvousDir_ = std::move(rendezvousDir);
  s->economyInterval_ = economyInterval;
  s->centerURL_ = std::move(centerURL);
  s->log_ = std::move(log);
  s->opts_ = std::move(opts);
  // A load that fails leaves cfg_ empty, which is the "not initialized" state, and New still
  // returns a working server.
  if (auto cfg = config::Load(s->dir_)) {
    if (defaultP2PPort > 0) cfg->ListenPort = defaultP2PPort;
    // No other thread can know this Server yet; the lock is taken because cfg_ is declared as
    // guarded by mu_.
    std::lock_guard lock(s->mu_);
    s->cfg_ = std::move(*cfg);
  }
  s->routes();
  return s;
}

Server::~Server() {
  // Cancelling comes first: it ends the waits in after(), whose tasks then skip their function.
  // Without it the joins below would sit out the remaining delays.
  life_.second();
  {
    // The mutex is held during the joins, so a function given to after() must not call after()
    // itself: it would wait for this mutex while the destructor waits for it.
    std::lock_guard lock(tasksMu_);
    for (auto& t : tasks_) t.join();
    tasks_.clear();
  }
  std::shared_ptr<node::Node> n;
  {
    std::lock_guard lock(mu_);
    // The box is moved out under the lock and stopped after the lock is released, so mu_ is not
    // held for however long Stop takes.
    n = std::move(n_);
    forgetKey();
  }
  if (n) n->Stop();
  // The box's tasks are waited for when its last holder lets go.
}

void Server::routes() {
  // Binds a member function to this Server as a route handler. The raw this pointer is why the
  // routes are valid only while the Server lives.
  auto h = [this](void (Server::*fn)(const util::Context&, http::ResponseWriter&, http::Request&)) {
    return [this, fn](const util::Context& ctx, http::ResponseWriter& w, http::Request& r) {
      (this->*fn)(ctx, w, r);
    };
  };
  http::Router& r = router_;
  r.Handle("GET", "/api/state", h(&Server::handleState));
  r.Handle("POST", "/api/init", h(&Server::handleInit));
  r.Handle("POST", "/api/recover", h(&Server::handleRecover));
  r.Handle("POST", "/api/unlock", h(&Server::handleUnlock));
  r.Handle("POST", "/api/lock", h(&Server::handleLock));
  r.Handle("POST", "/api/quit", h(&Server::handleQuit));
  r.Handle("GET", "/api/status", h(&Server::handleStatus));
  r.Handle("GET", "/api/economy/status", h(&Server::handleEconomyStatus));
  r.Handle("POST", "/api/tokens/request", h(&Server::handleTokenRequestCreate));
  r.Handle("GET", "/api/tokens/requests", h(&Server::handleTokenRequestsList));
  r.Handle("GET", "/api/release-check", h(&Server::handleReleaseCheck));
  r.Handle("GET", "/api/releases", h(&Server::handleAllReleases));
  r.Handle("POST", "/api/apply-update", h(&Server::handleApplyUpdate));
  r.Handle("POST", "/api/support/tickets", h(&Server::handleTicketCreate));
  r.Handle("POST", "/api/support/tickets/{id}/messages", h(&Server::handleTicketMessage));
  r.Handle("POST", "/api/support/tickets/{id}/close", h(&Server::handleTicketClose));
  r.Handle("GET", "/api/support/tickets", h(&Server::handleTicketsList));
  r.Handle("POST", "/api/provider/config", h(&Server::handleProviderConfig));
  r.Handle("POST", "/api/cache/retention", h(&Server::handleSetCacheRetention));
  r.Handle("POST", "/api/cache/clear", h(&Server::handleClearCache));
  r.Handle("GET", "/api/diskspace", h(&Server::handleDiskSpace));
  r.Handle("POST", "/api/space/upload", h(&Server::handleSpaceUpload));
  r.Handle("POST", "/api/space/sync-metadata", h(&Server::handleSyncMetadata));
  r.Handle("POST", "/api/files/delete", h(&Server::handleDelete));
  r.Handle("POST", "/api/files/sync-to-local", h(&Server::handleSyncToLocal));
  r.Handle("GET", "/api/files/download", h(&Server::handleDownload));
  r.Handle("GET", "/api/files/view", h(&Server::handleView));
  r.Handle("POST", "/api/debug-log", h(&Server::handleBrowserLog));
  // Last: the page answers every GET that no route above claims.
  r.Handle("GET", "/{path...}", h(&Server::handleIndex));
}

void Server::Stop() {
  // Works on a copy of the pointer and leaves n_ set, so handleState goes on reporting "unlocked"
  // after this call.
  std::shared_ptr<node::Node> n = currentNode();
  if (n) n->Stop();
}

void Server::SetQuitFunc(std::function<void()> quit) {
  std::lock_guard lock(mu_);
  quit_ = std::move(quit);
}

std::shared_ptr<node::Node> Server::currentNode() const {
  // The copy is made under the lock and shares ownership, so the caller's box stays alive even if
  // n_ is cleared right afterwards.
  std::lock_guard lock(mu_);
  return n_;
}

std::shared_ptr<node::Node> Server::requireNode(http::ResponseWriter& w) const {
  auto n = currentNode();
  // On null the 409 has already been written, and the caller must simply return. A Server that is
  // not initialized gets the same "locked" answer, since only the box is looked at.
  if (!n) writeErrorCode(w, 409, "locked", "locked");
  return n;
}

void Server::after(util::Duration delay, std::function<void()> fn) {
  std::lock_guard lock(tasksMu_);
  // The task holds its own copy of the context, which the destructor cancels. A finished thread
  // stays in tasks_ until the destructor joins it, so the list grows by one with each call.
  tasks_.emplace_back([ctx = life_.first, delay, fn = std::move(fn)] {
    if (ctx.SleepFor(delay)) fn();
  });
}

void Server::quitSoon() {
  std::function<void()> quit;
  {
    std::lock_guard lock(mu_);
    // Copied under mu_ but run later on the task's thread without it, so the quit function may
    // itself call methods that take mu_, such as Stop. Replacing the function after this point
    // does not affect a quit already scheduled.
    quit = quit_;
  }
  // With no quit function set, nothing is scheduled. The 200 ms delay lets the answer to the
  // request go out before the program ends.
  if (quit) after(kQuitDelay, std::move(quit));
}

void Server::handleIndex(const util::Context&, http::ResponseWriter& w, http::Request&) {
  std::string_view page = embedded::kIndexPage;
  w.SetHeader("Content-Type", "text/html; charset=utf-8");
  // Keeps the browser from storing the page, so a program that has been updated is not used
  // through an old copy of it.
  w.SetHeader("Cache-Control", "no-store");
  w.SetHeader("Content-Length", std::to_string(page.size()));
  w.WriteHeader(200);
  (void)w.Write(page);
}

void Server::handleState(const util::Context&, http::ResponseWriter& w, http::Request&) {
  util::json::Writer j;
  {
    // Both flags are read under one lock, so they describe the same moment: a configuration
    // without a box gives "initialized" true and "unlocked" false. The answer is written after the
    // lock is released, so a slow client does not hold up requests that need mu_.
    std::lock_guard lock(mu_);
    j.BeginObject()
        .Key("initialized")
        .Bool(cfg_.has_value())
        .Key("unlocked")
        .Bool(n_ != nullptr)
        .Key("space_path")
        .String((dir_ / "cache").string())
        .EndObject();
  }
  writeJSON(w, 200, j);
}

}  // namespace lodestash::webui
