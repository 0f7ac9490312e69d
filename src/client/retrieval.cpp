// Getting chunks back (local cache, connected holders, other peers, official
// holders, then the DHT), reading whole files out of their manifests, and
// thinning the local cache.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "client/chunk_prefetch.h"
#include "client/file_reader.h"
#include "client/reader.h"
#include "client/official_roster.h"
#include "client/scoped_timeout.h"
#include "util/atomic_writer.h"

namespace lodestash::client {

// Lists peers to ask without dialing anyone: recorded holders that are not connected are left out.
// If A (p2p), B (official) and C (p2p) are recorded, C is offline and an unrecorded D is
// connected, the result is A, D, B.
std::vector<p2p::PeerId> Reader::orderedHoldersForRead(const std::string& hash) const {
  const auto seen = repl_.confirmedPeers(hash);
  auto connectedOf = [&](std::string_view t) {
    std::vector<p2p::PeerId> out;
    for (const auto& text : repl_.confirmedPeersByTier(hash, std::string(t))) {
      auto pid = p2p::PeerId::Parse(text);
      if (pid && core_.host.ConnectednessTo(*pid) == p2p::Connectedness::Connected)
        out.push_back(*pid);
    }
    return out;
  };
  std::vector<p2p::PeerId> out = connectedOf(kTierP2P);
  const p2p::PeerId self = core_.host.ID();
  for (const auto& pid : core_.connectedPeers()) {
    // seen covers both tiers, so a connected official holder is skipped here and keeps its place
    // at the end.
    if (pid == self || seen.count(pid.ToString())) continue;
    out.push_back(pid);
  }
  for (auto& pid : connectedOf(kTierOfficial)) out.push_back(std::move(pid));
  return out;
}

// A chunk fetched from a peer is also put in the local cache, and a failed put is ignored because
// the bytes are already in hand. Cancellation is checked before each peer, so a cancelled read
// does not go on through the rest of the list.
util::Result<Bytes> Reader::getChunk(const util::Context& ctx, const std::string& hash) {
  if (auto cached = core_.localCache->Get(hash)) return std::move(*cached);

  for (const auto& pid : orderedHoldersForRead(hash)) {
    if (ctx.Done()) return *ctx.Err();
    if (auto data = exchanges_.retrieveFrom(ctx, pid, hash)) {
      (void)core_.localCache->Put(hash, *data);
      return std::move(*data);
    }
  }

  if (core_.dht) {
    ProviderFinder::HashProviders found;
    {
      // The inner scope ends the lookup's time limit before the dialing starts; found is declared
      // outside so that it outlives it.
      scopedTimeout t(ctx, core_.tuning.dhtLookupTimeout);
      found = core_.dht->FindHashProviders(t.ctx(), hash, kHashProviderRecords);
    }
    // A lookup error is logged but not returned, since providers found before it struck can still
    // be tried.
    if (found.err) core_.log("client: dht lookup for {} failed: {}", hash, *found.err);
    const p2p::PeerId self = core_.host.ID();
    for (const auto& info : found.found) {
      if (ctx.Done()) return *ctx.Err();
      if (info.id == self) continue;
      {
        // This limit covers the connection alone. The transfer below runs on the caller's context,
        // so a slow chunk is not cut off by the dial timeout.
        scopedTimeout t(ctx, core_.tuning.dhtConnectTimeout);
        if (!core_.host.Connect(t.ctx(), info)) continue;
      }
      if (auto data = exchanges_.retrieveFrom(ctx, info.id, hash)) {
        (void)core_.localCache->Put(hash, *data);
        return std::move(*data);
      }
    }
  }
  return util::Errorf("chunk {} not found on any connected or discoverable peer", hash);
}

// Chunks may be fetched ahead, but they are taken and written in manifest order. The first failure
// stops the loop with the earlier chunks already in the sink, so a caller that needs all or
// nothing must buffer, as Fetch does with its temporary file.
util::Status Reader::fetchChunksTo(const util::Context& ctx, const std::string& rel,
                                   const std::vector<std::string>& hashes, ByteSink& w) {
  chunkPrefetcher chunks(*this, ctx, hashes, readAhead());
  for (size_t i = 0; i < hashes.size(); ++i) {
    auto c = chunks.Take(i, true);
    if (c.fetchErr) return util::Error::Wrap(*c.fetchErr, "chunk " + hashes[i]);
    if (c.decryptErr) return util::Error::Wrap(*c.decryptErr, "decrypt chunk " + hashes[i]);
    LS_TRY_STATUS(w.Write(c.plain));
    advanceDownload(rel);
  }
  return util::Ok();
}

util::Status Reader::FetchToWriter(const util::Context& ctx, const std::string& rel, ByteSink& w) {
  auto man = core_.manifests.Load(rel);
  if (!man) return util::Error::Wrap(man.error(), "load manifest for " + rel);
  startDownload(rel, static_cast<int64_t>(man->ChunkHashes.size()));
  auto st = fetchChunksTo(ctx, rel, man->ChunkHashes, w);
  finishDownload(rel);
  return st;
}

util::Status Reader::Fetch(const util::Context& ctx, const std::string& rel,
                           const std::filesystem::path& outPath) {
  // The manifest first, and the bytes into a file beside the target that
  // replaces it only when complete: a file that cannot be fetched, or a
  // fetch cut short, leaves whatever the target held before.
  auto man = core_.manifests.Load(rel);
  if (!man) return util::Error::Wrap(man.error(), "load manifest for " + rel);
  LS_TRY(auto out, util::AtomicFileWriter::Create(outPath, 0600));
  struct writerSink : ByteSink {
    util::AtomicFileWriter& w;
    explicit writerSink(util::AtomicFileWriter& w) : w(w) {}
    util::Status Write(ByteView data) override { return w.Write(data); }
  } sink(*out);
  startDownload(rel, static_cast<int64_t>(man->ChunkHashes.size()));
  auto st = fetchChunksTo(ctx, rel, man->ChunkHashes, sink);
  // Runs before the status is examined, so the progress entry is closed after a failed fetch too.
  finishDownload(rel);
  LS_TRY_STATUS(st);
  return out->Commit();
}

// Fetches through getChunk for its side effect of filling the cache; nothing is decrypted or
// written out. It stops at the first chunk that cannot be had, and those cached before it stay.
util::Status Reader::SyncToLocal(const util::Context& ctx, const std::string& rel) {
  auto man = core_.manifests.Load(rel);
  if (!man) return util::Error::Wrap(man.error(), "load manifest for " + rel);
  for (const auto& hash : man->ChunkHashes) {
    if (auto c = getChunk(ctx, hash); !c) return util::Error::Wrap(c.error(), "chunk " + hash);
  }
  return util::Ok();
}

util::Result<int64_t> Reader::FileSize(const std::string& rel) {
  LS_TRY(auto man, core_.manifests.Load(rel));
  return man.Size;
}

util::Result<std::unique_ptr<FileReader>> Reader::OpenFile(const util::Context& ctx,
                                                           const std::string& path) {
  auto man = core_.manifests.Load(path);
  if (!man) return util::Error::Wrap(man.error(), "load manifest for " + path);
  return std::make_unique<FileReader>(*this, ctx, std::move(*man));
}

void Reader::cacheRetentionLoop(const util::Context& ctx, util::Duration interval) {
  // The first sweep runs at once, before any wait; the loop ends when SleepFor returns false.
  do {
    sweepExpiredCachedChunks();
  } while (ctx.SleepFor(interval));
}

void Reader::sweepExpiredCachedChunks() {
  (void)evictConfirmedChunksOlderThan(storage::Clock::now() - CacheRetention());
}

util::Result<evictResult> Reader::ClearLocalCache() {
  // The cutoff lies one second ahead so that chunks cached a moment ago also count as old enough.
  // Chunks without a recorded holder are still kept.
  return evictConfirmedChunksOlderThan(storage::Clock::now() + std::chrono::seconds(1));
}

// Walks the hashes named by manifests, so cached chunks that no manifest lists are not touched. A
// failed delete is logged and left out of the totals.
util::Result<evictResult> Reader::evictConfirmedChunksOlderThan(storage::TimePoint cutoff) {
  auto list = core_.manifests.List();
  if (!list) return util::Error::Wrap(list.error(), "list manifests");
  evictResult out;
  for (const auto& man : *list) {
    for (const auto& hash : man->ChunkHashes) {
      // With no recorded holder elsewhere, the cached copy may be the last one, so it stays
      // whatever its age.
      if (repl_.confirmedPeers(hash).empty()) continue;
      auto info = core_.localCache->Info(hash);
      // A chunk modified exactly at the cutoff is evicted; only later ones are kept.
      if (!info || info->modTime > cutoff) continue;
      if (auto st = core_.localCache->Delete(hash); !st) {
        core_.log("client: evict cached chunk {}: {}", hash, st.error());
        continue;
      }
      ++out.evicted;
      out.freedBytes += info->size;
    }
  }
  return out;
}

}  // namespace lodestash::client
