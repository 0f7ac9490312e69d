// Uploading a byte stream: admission, chunking and encryption, replication of
// each chunk, and the manifest.
//
// Chunks are read and encrypted one after the other on the caller's thread,
// which fixes the order of the hash list. Caching and replicating a chunk
// (the network exchanges and center calls) runs on a bounded window of
// worker threads, so several chunks are in flight at once while the next
// ones are read and encrypted; each chunk still passes its own steps in
// order, and memory stays at about one chunk per window slot.
#include <chrono>
#include <cstring>

#include "client/uploader.h"
#include "client/task_window.h"
#include "crypto/cryptostore.h"
#include "util/format.h"

namespace lodestash::client {

namespace {

// The first error any chunk task reported; later ones are dropped.
class firstError {
 public:
  void set(util::Error e) {
    std::lock_guard lock(mu_);
    if (!err_) err_ = std::move(e);
  }
  std::optional<util::Error> get() const {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<util::Error> err_ GUARDED_BY(mu_);
};

// Reads until buf is full or the source ends. (bytes, ended) or the read error.
util::Result<std::pair<size_t, bool>> fill(ByteSource& r, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = r.Read(buf.subspan(got));
    if (!n) {
      if (util::Is(n.error(), ErrEOF)) return std::pair<size_t, bool>{got, true};
      return n.error();
    }
    got += *n;
  }
  return std::pair<size_t, bool>{got, false};
}

}  // namespace

util::Result<chunkedStream> Uploader::chunkEncryptStore(const util::Context& ctx,
                                                        const std::string& rel, ByteSource& r) {
  auto up = uploadFor(rel);
  if (up) up->setPhase(kPhaseUploading);

  chunkedStream out;
  // Until the caller saves a manifest naming them, this upload's chunks are
  // claimed: no release takes them for chunks of an aborted upload.
  out.claim.emplace(releaser_->claim());
  firstError cacheErr;
  std::optional<util::Error> stop;
  {
    taskWindow window(core_.tuning.uploadWindow);
    Bytes buf(static_cast<size_t>(kChunkSize));
    for (;;) {
      if (auto e = cacheErr.get()) {
        stop = *e;
        break;
      }
      // An upload whose caller went away stops reading; the chunks in flight
      // end with the context too.
      if (ctx.Done()) {
        stop = *ctx.Err();
        break;
      }
      auto got = fill(r, buf);
      if (!got) {
        stop = got.error();
        break;
      }
      auto [n, ended] = *got;
      if (n > 0) {
        auto blob = crypto::Encrypt(core_.key, ByteView(buf.data(), n));
        if (!blob) {
          stop = util::Error::Wrap(blob.error(), "encrypt chunk");
          break;
        }
        std::string hash = crypto::ContentHash(*blob);
        out.claim->add(hash);
        out.hashes.push_back(hash);
        out.bytes += static_cast<int64_t>(n);
        window.Submit([this, &ctx, &cacheErr, up, hash = std::move(hash), blob = std::move(*blob)] {
          if (auto st = core_.localCache->Put(hash, blob); !st) {
            cacheErr.set(util::Error::Wrap(st.error(), "cache chunk"));
            return;
          }
          if (auto st = ensureReplicated(ctx, hash, blob, up.get()); !st) {
            core_.log("client: push chunk {}: {}", hash, st.error());
          }
          if (up) up->advanceChunk();
        });
      }
      if (ended) break;
    }
    window.Wait();
  }
  if (stop) return *stop;
  if (auto e = cacheErr.get()) return *e;
  return out;
}

util::Result<FileManifest> Uploader::UploadFile(const util::Context& ctx, const std::string& name,
                                                ByteSource& r, int64_t sizeHint) {
  const std::string q = util::Quote(name);
  core_.log("DEBUG UploadFile: start name={} sizeHint={}", q, sizeHint);
  auto up = startUpload(name);
  struct finish {
    Uploader* u;
    const std::string& name;
    ~finish() { u->finishUpload(name); }
  } finisher{this, name};
  if (sizeHint > 0) up->setTotalChunks(sizeHint / kChunkSize + (sizeHint % kChunkSize != 0));

  if (auto st = checkCapacity(ctx, sizeHint, name); !st) {
    core_.log("DEBUG UploadFile: checkCapacity REFUSED name={}: {}", q, st.error());
    return st.error();
  }
  core_.log("DEBUG UploadFile: checkCapacity OK name={}, starting chunkEncryptStore", q);

  auto chunks = chunkEncryptStore(ctx, name, r);
  if (!chunks) {
    core_.log("DEBUG UploadFile: chunkEncryptStore FAILED name={}: {}", q, chunks.error());
    return chunks.error();
  }

  FileManifest man;
  man.Path = name;
  man.Size = chunks->bytes;
  man.ModTime = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  man.ChunkHashes = std::move(chunks->hashes);
  if (auto st = saveManifestReplacing(man); !st) {
    core_.log("DEBUG UploadFile: saveManifest FAILED name={}: {}", q, st.error());
    return st.error();
  }
  core_.log("client: uploaded {} ({} bytes, {} chunks)", name, man.Size, man.ChunkHashes.size());
  return man;
}

util::Status Uploader::saveManifestReplacing(const FileManifest& man,
                                             const FileManifest* previous) {
  std::optional<FileManifest> loaded;
  if (!previous) {
    if (auto m = core_.manifests.Load(man.Path)) loaded = std::move(*m);
    previous = loaded ? &*loaded : nullptr;
  }
  std::vector<std::string> old = previous ? previous->ChunkHashes : std::vector<std::string>{};
  LS_TRY_STATUS(core_.manifests.Save(man));
  releaser_->replaced(man.Path, std::move(old));
  return util::Ok();
}

}  // namespace lodestash::client
