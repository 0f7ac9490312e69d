/*
 * Lets hosts that share a directory find and dial one another through JSON files.
 * RendezvousDiscovery creates the directory, publishes this host's record and then loops: a
 * discoverOnce pass, a sleep, a rewrite of the record. A pass turns files into peer IDs and
 * addresses and dials those not yet connected. No memory of earlier passes is kept here, so a peer
 * that failed is tried again as long as its file remains.
 */
#include "p2p/discovery/rendezvous.h"

#include <algorithm>
#include <chrono>

#include "util/atomic_file.h"
#include "util/json.h"

namespace lodestash::p2p {

namespace {

namespace fs = std::filesystem;

// Dials run one after another, so this bounds how long one silent peer can hold up the rest of a
// pass.
constexpr auto kConnectTimeout = std::chrono::seconds(10);
// Records are a few hundred bytes; anything far larger is not one of ours and
// is skipped unread.
constexpr uintmax_t kMaxRecordSize = 64 * 1024;

// Addresses worth writing down: the wildcard address reaches nobody.
bool isUsableAddr(const std::string& text) { return text.find("0.0.0.0") == std::string::npos; }

}  // namespace

std::string EncodePeerRecord(const PeerRecord& r) {
  util::json::Writer w;
  w.BeginObject().Key("id").String(r.id).Key("addrs").StringListOrNull(r.addrs).EndObject();
  return w.Take();
}

util::Result<PeerRecord> DecodePeerRecord(std::string_view text) {
  LS_TRY(auto v, util::json::Parse(text));
  if (!v.is_object()) return util::Error::New("peer record is not an object");
  PeerRecord r;
  LS_TRY(r.id, util::json::GetString(v, "id"));
  LS_TRY(r.addrs, util::json::GetStringList(v, "addrs"));
  return r;
}

namespace rendezvous_internal {

// The file name must stay the peer ID plus .json: discoverOnce skips this host's file by that
// stem, and RendezvousDiscovery deletes it by the same name.
util::Status writeSelfRecord(Host& host, const fs::path& dir) {
  PeerRecord rec{host.ID().ToString(), {}};
  for (const auto& a : host.Addrs()) {
    std::string text = a.ToString();
    if (isUsableAddr(text)) rec.addrs.push_back(std::move(text));
  }
  return util::WriteFileAtomic(dir / (rec.id + ".json"), EncodePeerRecord(rec), 0600);
}

void discoverOnce(const util::Context& lifetime, Host& host, const fs::path& dir,
                  const util::Log& log) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    log("rendezvous: read dir failed: {}", ec.message());
    return;
  }
  // Entries are taken in name order, so every pass visits them the same way.
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      log("rendezvous: read dir failed: {}", ec.message());
      return;
    }
    entries.push_back(*it);
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });

  const std::string self = host.ID().ToString();
  for (const auto& entry : entries) {
    if (lifetime.Done()) return;
    std::string name = entry.path().filename().string();
    // The suffix alone is 5 characters, so a longer name is needed to leave a stem.
    if (entry.is_directory(ec) || name.size() <= 5 || !name.ends_with(".json")) continue;
    std::string stem = name.substr(0, name.size() - 5);
    if (stem == self) continue;

    auto size = entry.file_size(ec);
    if (ec || size > kMaxRecordSize) continue;
    auto text = util::ReadFile(entry.path(), kMaxRecordSize);
    if (!text) continue;
    auto rec = DecodePeerRecord(*text);
    if (!rec) continue;
    auto id = PeerId::Parse(rec->id);
    // A file name need not match its content, so the ID inside the record is compared with this
    // host as well.
    if (!id || *id == host.ID()) continue;
    if (host.ConnectednessTo(*id) == Connectedness::Connected) continue;

    AddrInfo info{*id, {}};
    for (const auto& a : rec->addrs) {
      auto ma = Multiaddr::Parse(a);
      if (ma) info.addrs.push_back(std::move(*ma));
    }
    if (info.addrs.empty()) continue;

    // The context derives from lifetime, so shutdown can end a dial in progress before the timeout
    // does.
    auto [ctx, cancel] = util::WithTimeout(lifetime, kConnectTimeout);
    auto st = host.Connect(ctx, info);
    cancel();
    if (st) {
      log("rendezvous: connected to {}", *id);
    } else {
      log("rendezvous: connect to {} failed: {}", *id, st.error().Message());
    }
  }
}

}  // namespace rendezvous_internal

util::Status RendezvousDiscovery(const util::Context& lifetime, Host& host, const fs::path& dir,
                                 util::Duration interval, const util::Log& log) {
  using namespace rendezvous_internal;
  if (auto st = util::MakeDirs(dir, 0700); !st) {
    return util::Error::Wrap(st.error(), "create rendezvous dir");
  }
  if (auto st = writeSelfRecord(host, dir); !st) {
    log("rendezvous: write self failed: {}", st.error().Message());
  }
  for (;;) {
    discoverOnce(lifetime, host, dir, log);
    // SleepFor returns false once lifetime ends. The interval starts after a pass, so slow dials
    // stretch the period.
    if (!lifetime.SleepFor(interval)) break;
    // Rewriting picks up addresses that changed since the last pass and restores the file if it
    // was deleted.
    if (auto st = writeSelfRecord(host, dir); !st) {
      log("rendezvous: write self failed: {}", st.error().Message());
    }
  }
  std::error_code ec;
  // The error code is ignored: the record may never have been written.
  fs::remove(dir / (host.ID().ToString() + ".json"), ec);
  return util::Ok();
}

}  // namespace lodestash::p2p
