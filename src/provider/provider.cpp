/*
 * Assembles the provider, hooks its exchanges into the host and runs the threads that announce
 * blocks and drive eviction. New opens the root index file, registers the handlers and attaches a
 * store last. SetStore publishes the store, its owner records and its unleased table through
 * atomics, so other threads can load them without a lock. The threads run on life_, which the
 * destructor cancels before joining them.
 */
#include "provider/provider.h"

#include "protocol/messages.h"
#include "util/format.h"

namespace lodestash::provider {

// The parameters dht and log are already moved from when announcements_ is built, so it takes the
// members dht_ and log_; this works because the header declares both ahead of it.
Provider::Provider(std::unique_ptr<rootIndexStore> rootIndex, std::shared_ptr<Announcer> dht,
                   std::shared_ptr<LeaseLister> center, std::shared_ptr<AccountDirectory> accounts,
                   Bytes signPubKey, util::Duration economyInterval, util::Log log,
                   AnnounceLimits announceLimits, UnleasedLimits unleasedLimits)
    : rootIndex_(std::move(rootIndex)),
      dht_(std::move(dht)),
      center_(std::move(center)),
      accounts_(accounts ? std::make_unique<accountCache>(std::move(accounts), kAccountAnswers,
                                                          kKnownAccountFor, kUnknownAccountFor)
                         : nullptr),
      signPubKey_(std::move(signPubKey)),
      economyInterval_(economyInterval > util::Duration::zero() ? economyInterval
                                                                : kDefaultEconomyInterval),
      log_(std::move(log)),
      unleasedLimits_(unleasedLimits),
      announcements_(dht_ ? std::make_unique<announceQueue>(dht_, log_, announceLimits) : nullptr) {
  std::tie(life_, cancel_) = util::WithCancel(util::Context::Background());
}

Provider::~Provider() {
  // Cancelling comes first: the loops leave only once a wait on life_ ends, so joining before it
  // would block forever.
  cancel_();
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(tasksMu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.join();
}

std::shared_ptr<Provider> Provider::New(ProviderDeps deps) {
  const util::Log& log = deps.log;
  auto rootIndex = rootIndexStore::Open(deps.rootIndexPath, deps.rootIndexLimits, log);
  if (!rootIndex) {
    log("provider: load root index store failed, starting fresh: {}", rootIndex.error());
    rootIndex = rootIndexStore::Open(deps.rootIndexPath, deps.rootIndexLimits, log, /*fresh=*/true);
  }
  if (!rootIndex) {
    // Root index exchanges are then refused; blocks are served as ever.
    log("provider: start root index store failed: {}", rootIndex.error());
  }

  p2p::Host& host = *deps.host;
  std::shared_ptr<Provider> p(
      new Provider(rootIndex ? std::move(*rootIndex) : nullptr, std::move(deps.dht),
                   std::move(deps.center), std::move(deps.accounts), std::move(deps.signPubKey),
                   deps.economyInterval, deps.log, deps.announceLimits, deps.unleasedLimits));

  using Handler = void (Provider::*)(const util::Context&, p2p::Stream&);
  const std::pair<const char*, Handler> handlers[] = {
      {protocol::kProtocolStat, &Provider::handleStat},
      {protocol::kProtocolStore, &Provider::handleStore},
      {protocol::kProtocolRetrieve, &Provider::handleRetrieve},
      {protocol::kProtocolDelete, &Provider::handleDelete},
      {protocol::kProtocolReserve, &Provider::handleReserve},
      {protocol::kProtocolRootIndexStore, &Provider::handleRootIndexStore},
      {protocol::kProtocolRootIndexFetch, &Provider::handleRootIndexFetch},
  };
  // The host keeps the handlers after the provider is gone, so they hold it weakly; a shared
  // pointer here would keep it alive and its destructor from running. The locked self then keeps
  // it alive until the exchange returns.
  std::weak_ptr<Provider> weak = p;
  for (const auto& [id, handler] : handlers) {
    host.SetStreamHandler(
        id, [weak, handler = handler](const util::Context& hostLife, p2p::StreamPtr s) {
          auto self = weak.lock();
          if (!self) {
            s->Reset();
            return;
          }
          // An exchange ends when the host closes or this service does.
          util::LinkedContext ctx(hostLife, self->life_);
          ((*self).*handler)(ctx.Get(), *s);
        });
  }
  if (deps.store) p->SetStore(std::move(deps.store), deps.ownersPath);
  return p;
}

void Provider::SetStore(std::shared_ptr<storage::BlockStore> store,
                        const std::filesystem::path& ownersPath) {
  bool attached = store != nullptr;
  // Set before the store is published, so that no handler meets it without its reservation limits.
  if (store) store->SetReservationLimits(kReservationLimits);
  auto previous = store_.exchange(std::move(store));
  if (!attached) return;
  auto owners = ownerStore::Open(ownersPath, log_);
  if (!owners) {
    log_("provider: load owner records failed, starting fresh: {}", owners.error());
    owners = ownerStore::Open(ownersPath, log_, /*fresh=*/true);
  }
  if (!owners) log_("provider: start owner records failed: {}", owners.error());
  owners_.store(owners ? std::shared_ptr<ownerStore>(std::move(*owners)) : nullptr);
  // The new store's blocks are its own: those already in it are swept once.
  if (center_ && !signPubKey_.empty()) {
    unleased_.store(std::make_shared<unleasedBlocks>(unleasedLimits_, storage::Clock::now()));
  }
  // Started last, with the store in place: reannounceSince announces nothing while store_ is
  // empty, and reannounceLoop makes its full pass just once.
  if (!previous) startBackground();
}

void Provider::startBackground() {
  std::lock_guard lock(tasksMu_);
  if (dht_) {
    // On a thread of its own, as the first pass over the blocks would otherwise wait for the role
    // announcement to end.
    tasks_.emplace_back([this] { announceRole(); });
    tasks_.emplace_back([this] { reannounceLoop(); });
  }
  if (center_) tasks_.emplace_back([this] { evictionLoop(); });
}

void Provider::announceRole() {
  auto [ctx, cancel] = util::WithTimeout(life_, kAnnounceTimeout);
  auto st = dht_->ProvideRole(ctx);
  cancel();
  if (!st) log_("provider: dht role announce failed: {}", st.error());
}

// TimePoint::min() asks for every held block. The loop uses announcements_ unchecked: it exists
// exactly when dht_ does, which startBackground tests.
void Provider::reannounceLoop() {
  if (!reannounceSince(storage::TimePoint::min())) return;
  while (auto since = announcements_->waitBehind(life_)) {
    // With one minute of slack, a drop noted at 12:00:30 starts the pass at 11:59:30.
    auto from = *since - kCatchUpSlack;
    log_("provider: dht catch-up: announcing the blocks stored since {}", util::LogStamp(from));
    if (!reannounceSince(from)) return;
  }
}

// Only a block the queue did not take gives false, which ends reannounceLoop. No store or a failed
// listing gives true, so the loop lives on and waits for the next drop.
bool Provider::reannounceSince(storage::TimePoint since) {
  auto store = store_.load();
  if (!store) return true;
  auto names = store->List();
  if (!names) {
    log_("provider: list blocks for reprovide failed: {}", names.error());
    return true;
  }
  bool everyBlock = since == storage::TimePoint::min();
  for (auto& name : *names) {
    if (!everyBlock) {
      // Blocks are written once and never touched again, so a file older
      // than `since` was stored (and announced or caught up) before it.
      auto info = store->Info(name);
      // A block whose info cannot be read is passed over; a modTime equal to since still counts.
      if (!info || info->modTime < since) continue;
    }
    if (!announcements_->addFromPass(life_, std::move(name), since)) return false;
  }
  return true;
}

// Sleeps before it works, so the first pass comes one interval after the start.
void Provider::evictionLoop() {
  while (life_.SleepFor(economyInterval_)) EvictionPass(life_);
}

std::pair<int64_t, size_t> Provider::UnleasedUse(const std::string& peer) const {
  // The loaded pointer keeps this table alive for the call, even if SetStore swaps in a new one
  // meanwhile.
  auto unleased = unleased_.load();
  if (!unleased) return {0, 0};
  auto u = peer.empty() ? unleased->total() : unleased->ofPeer(peer);
  return {u.bytes, u.blocks};
}

void Provider::WaitAnnouncements() {
  if (announcements_) announcements_->waitIdle(life_);
}

AnnounceStats Provider::Announcements() const {
  return announcements_ ? announcements_->stats() : AnnounceStats{};
}

}  // namespace lodestash::provider
