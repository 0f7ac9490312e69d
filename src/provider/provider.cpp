#include "provider/provider.h"

#include "protocol/messages.h"

namespace lodestash::provider {

namespace {

// Workers making the per-block announcements after stores.
constexpr int kAnnounceWorkers = 2;

}  // namespace

Provider::Provider(std::unique_ptr<rootIndexStore> rootIndex, std::shared_ptr<Announcer> dht,
                   std::shared_ptr<LeaseLister> center, Bytes signPubKey,
                   util::Duration economyInterval, util::Log log)
    : rootIndex_(std::move(rootIndex)),
      dht_(std::move(dht)),
      center_(std::move(center)),
      signPubKey_(std::move(signPubKey)),
      economyInterval_(economyInterval > util::Duration::zero() ? economyInterval
                                                                : kDefaultEconomyInterval),
      log_(std::move(log)) {
  std::tie(life_, cancel_) = util::WithCancel(util::Context::Background());
  if (dht_) {
    std::lock_guard lock(tasksMu_);
    for (int i = 0; i < kAnnounceWorkers; ++i) tasks_.emplace_back([this] { announceWorker(); });
  }
}

Provider::~Provider() {
  cancel_();
  {
    std::lock_guard lock(announceMu_);
    announceCv_.notify_all();
  }
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(tasksMu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.join();
}

std::shared_ptr<Provider> Provider::New(p2p::Host& host, std::shared_ptr<storage::BlockStore> store,
                                        const std::filesystem::path& ownersPath,
                                        const std::filesystem::path& rootIndexPath,
                                        std::shared_ptr<Announcer> dht,
                                        std::shared_ptr<LeaseLister> center, Bytes signPubKey,
                                        util::Duration economyInterval, util::Log log) {
  auto entries = loadRootIndexes(rootIndexPath);
  if (!entries) log("provider: load root index store failed, starting fresh: {}", entries.error());
  auto rootIndex = std::make_unique<rootIndexStore>(
      rootIndexPath, entries ? std::move(*entries) : std::map<std::string, storedRootIndex>{});

  std::shared_ptr<Provider> p(new Provider(std::move(rootIndex), std::move(dht), std::move(center),
                                           std::move(signPubKey), economyInterval, std::move(log)));

  using Handler = void (Provider::*)(p2p::Stream&);
  const std::pair<const char*, Handler> handlers[] = {
      {protocol::kProtocolStat, &Provider::handleStat},
      {protocol::kProtocolStore, &Provider::handleStore},
      {protocol::kProtocolRetrieve, &Provider::handleRetrieve},
      {protocol::kProtocolDelete, &Provider::handleDelete},
      {protocol::kProtocolReserve, &Provider::handleReserve},
      {protocol::kProtocolRootIndexStore, &Provider::handleRootIndexStore},
      {protocol::kProtocolRootIndexFetch, &Provider::handleRootIndexFetch},
  };
  std::weak_ptr<Provider> weak = p;
  for (const auto& [id, handler] : handlers) {
    host.SetStreamHandler(id, [weak, handler = handler](const util::Context&, p2p::StreamPtr s) {
      auto self = weak.lock();
      if (!self) {
        s->Reset();
        return;
      }
      ((*self).*handler)(*s);
    });
  }
  if (store) p->SetStore(std::move(store), ownersPath);
  return p;
}

void Provider::SetStore(std::shared_ptr<storage::BlockStore> store,
                        const std::filesystem::path& ownersPath) {
  bool attached = store != nullptr;
  auto previous = store_.exchange(std::move(store));
  if (!attached) return;
  auto owners = loadOwners(ownersPath);
  if (!owners) log_("provider: load owner records failed, starting fresh: {}", owners.error());
  owners_.store(std::make_shared<ownerStore>(
      ownersPath, owners ? std::move(*owners) : std::map<std::string, std::string>{}));
  if (!previous) startBackground();
}

void Provider::startBackground() {
  std::lock_guard lock(tasksMu_);
  if (dht_) {
    tasks_.emplace_back([this] { announceRole(); });
    tasks_.emplace_back([this] { reannounceAll(); });
  }
  if (center_) tasks_.emplace_back([this] { evictionLoop(); });
}

void Provider::announceRole() {
  auto [ctx, cancel] = util::WithTimeout(life_, kAnnounceTimeout);
  auto st = dht_->ProvideRole(ctx);
  cancel();
  if (!st) log_("provider: dht role announce failed: {}", st.error());
}

void Provider::reannounceAll() {
  auto store = store_.load();
  if (!store) return;
  auto names = store->List();
  if (!names) {
    log_("provider: list blocks for reprovide failed: {}", names.error());
    return;
  }
  for (const auto& name : *names) {
    if (life_.Done()) return;
    auto [ctx, cancel] = util::WithTimeout(life_, kAnnounceTimeout);
    auto st = dht_->ProvideHash(ctx, name);
    cancel();
    if (!st) log_("provider: dht reprovide {} failed: {}", name, st.error());
  }
}

void Provider::evictionLoop() {
  while (life_.SleepFor(economyInterval_)) EvictionPass(life_);
}

void Provider::queueAnnouncement(std::string hash) {
  if (!dht_) return;
  std::lock_guard lock(announceMu_);
  announceQueue_.push_back(std::move(hash));
  announceCv_.notify_one();
}

void Provider::announceWorker() {
  std::unique_lock lock(announceMu_);
  for (;;) {
    if (!life_.Wait(announceCv_, lock, [this] { return !announceQueue_.empty(); })) return;
    std::string hash = std::move(announceQueue_.front());
    announceQueue_.pop_front();
    ++announceBusy_;
    lock.unlock();
    auto [ctx, cancel] = util::WithTimeout(life_, kAnnounceTimeout);
    auto st = dht_->ProvideHash(ctx, hash);
    cancel();
    if (!st) log_("provider: dht announce {} failed: {}", hash, st.error());
    lock.lock();
    --announceBusy_;
    announceCv_.notify_all();
  }
}

void Provider::WaitAnnouncements() {
  std::unique_lock lock(announceMu_);
  life_.Wait(announceCv_, lock, [this] { return announceQueue_.empty() && announceBusy_ == 0; });
}

}  // namespace lodestash::provider
