// Publishing the root index to the official nodes, and recovering the
// manifests from it.
#include <algorithm>
#include <atomic>
#include <limits>

#include "client/root_index.h"
#include "client/root_index_payload.h"
#include "client/scoped_timeout.h"
#include "client/task_window.h"
#include "crypto/cryptostore.h"
#include "crypto/ed25519.h"
#include "protocol/framing.h"
#include "util/atomic_file.h"
#include "util/format.h"

namespace lodestash::client {

namespace proto = protocol;

namespace {

// Pushes to official nodes run side by side, at most this many at once.
constexpr size_t kRootIndexPushWidth = 8;

}  // namespace

RootIndex::RootIndex(clientCore& core, Candidates& candidates)
    : core_(core),
      candidates_(candidates),
      rootSeqPath_(core.besideManifests("rootindex_seq.txt")) {}

util::Status RootIndex::PublishRootIndex(const util::Context& ctx,
                                         const std::vector<FileManifest>& manifests) {
  std::vector<ManifestPtr> ptrs;
  ptrs.reserve(manifests.size());
  for (const auto& m : manifests) ptrs.push_back(std::make_shared<const FileManifest>(m));
  return PublishRootIndex(ctx, ptrs);
}

// Encodes, encrypts and signs the file list, then pushes it to the official nodes. One acceptance
// is enough for success. The digest and sequence are stored only after that, so a publication that
// failed everywhere is attempted in full on the next call.
util::Status RootIndex::PublishRootIndex(const util::Context& ctx,
                                         const std::vector<ManifestPtr>& manifests) {
  // Without a signing key no record can be made, and this counts as nothing to do, not as a
  // failure.
  if (core_.signKey.empty()) return util::Ok();
  const std::string payload = EncodeRootIndexPayload(manifests);
  // Taken over the plain payload, before the sequence number and encryption come in, so an
  // unchanged file list is recognised and not pushed again.
  const std::string digest = crypto::ContentHash(AsBytes(payload));
  {
    // The lock covers just the comparison; holding it further would keep it through the network
    // calls below.
    std::lock_guard lock(rootIndexLogMu_);
    if (digest == lastRootIndexSig_) return util::Ok();
  }
  auto blob = crypto::Encrypt(core_.key, AsBytes(payload));
  if (!blob) return util::Error::Wrap(blob.error(), "encrypt root index payload");
  const uint64_t seq = nextRootSequence(ctx);

  proto::RootIndexStoreRequest req;
  req.PubKey = crypto::PublicKeyOf(core_.signKey);
  req.Sequence = seq;
  // The signature binds the sequence to the encrypted payload. It must be computed before the next
  // line moves the blob into the request.
  req.Signature = crypto::Sign(core_.signKey, proto::RootIndexSignedMessage(seq, *blob));
  req.Payload = std::move(*blob);

  const auto roster = candidates_.roster().all();
  if (roster.empty()) return util::Error::New("no official nodes known yet");
  const p2p::PeerId self = core_.host.ID();
  std::atomic<int> accepted{0};
  {
    // The window is at least 1 wide because an empty roster has already returned: 3 nodes give 3,
    // 20 give 8.
    taskWindow pushes(std::min(roster.size(), kRootIndexPushWidth));
    for (const auto& entry : roster) {
      auto pid = p2p::PeerId::Parse(entry.peer_id);
      if (!pid || *pid == self) continue;
      // The tasks refer to req, accepted and ctx in this frame, so Wait must finish before they
      // are read or go away. The peer ID and addresses are copied because they belong to the loop
      // iteration.
      pushes.Submit([this, &ctx, &req, &accepted, pid = *pid, addrs = entry.multiaddrs] {
        // One time limit spans both connecting and storing, so a slow connection leaves less time
        // for the push.
        scopedTimeout t(ctx, core_.tuning.rootIndexPushTimeout);
        const std::string idText = pid.ToString();
        if (auto st = candidates_.ensureOfficialConnected(t.ctx(), pid, addrs); !st) {
          core_.log("client: publish root index to {}: connect failed: {}", idText, st.error());
          return;
        }
        if (auto st = storeRootIndexOn(t.ctx(), pid, req); !st) {
          core_.log("client: publish root index to {}: {}", idText, st.error());
          return;
        }
        accepted.fetch_add(1);
      });
    }
    pushes.Wait();
  }
  if (accepted.load() == 0) {
    return util::Errorf("root index rejected or unreachable on all {} official node(s)",
                        roster.size());
  }
  {
    std::lock_guard lock(rootIndexLogMu_);
    lastRootIndexSig_ = digest;
  }
  core_.log("client: published root index seq={}, {} file(s), to {}/{} official node(s)", seq,
            manifests.size(), accepted.load(), roster.size());
  // A failed save is returned although nodes have accepted the record; the digest is already set
  // by then, so the same list is not pushed again.
  return saveRootSequence(seq);
}

util::Status RootIndex::PublishRootIndexNow(const util::Context& ctx) {
  auto list = core_.manifests.List();
  if (!list) return util::Error::Wrap(list.error(), "list manifests");
  return PublishRootIndex(ctx, *list);
}

// Takes the highest number among the local file and the nodes that answer, plus one: 7 stored
// locally and 9 and 5 from nodes give 10. Asking the nodes matters when the local file is lost,
// since counting would otherwise restart at 1. Unreachable nodes are skipped, and cancellation
// settles for the best so far.
uint64_t RootIndex::nextRootSequence(const util::Context& ctx) {
  uint64_t best = loadRootSequence();
  const Bytes pub = crypto::PublicKeyOf(core_.signKey);
  const p2p::PeerId self = core_.host.ID();
  for (const auto& entry : candidates_.roster().all()) {
    if (ctx.Done()) break;
    auto pid = p2p::PeerId::Parse(entry.peer_id);
    if (!pid || *pid == self) continue;
    {
      scopedTimeout t(ctx, core_.tuning.rootSeqConnectTimeout);
      if (!candidates_.ensureOfficialConnected(t.ctx(), *pid, entry.multiaddrs)) continue;
    }
    scopedTimeout t(ctx, core_.tuning.rootSeqFetchTimeout);
    auto r = fetchRootIndexFrom(t.ctx(), *pid, pub);
    if (r && r->Found && r->Sequence > best) best = r->Sequence;
  }
  // A record already at the top of the range cannot be followed; the
  // publication then repeats its number and the nodes refuse it.
  return best == std::numeric_limits<uint64_t>::max() ? best : best + 1;
}

// Reads the number leniently: surrounding whitespace is dropped, so " 42\n" gives 42. A missing
// file, an empty one, a non-digit or a value too large for 64 bits gives 0, which callers treat as
// nothing published yet.
uint64_t RootIndex::loadRootSequence() const {
  auto text = util::ReadFile(rootSeqPath_, 64);
  if (!text) return 0;
  std::string_view s = *text;
  const auto space = " \t\r\n\v\f";
  // For text that is all whitespace the search returns npos, and the min turns that into removing
  // everything, which the empty test below catches.
  s.remove_prefix(std::min(s.size(), s.find_first_not_of(space)));
  if (auto end = s.find_last_not_of(space); end != std::string_view::npos) s = s.substr(0, end + 1);
  // The largest 64-bit value, 18446744073709551615, has 20 digits, so longer text is refused
  // outright.
  if (s.empty() || s.size() > 20) return 0;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. With v at 1844674407370955161 a digit 5 still fits
    // and gives the maximum, while a 6 lowers the bound by one and returns 0.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

util::Status RootIndex::saveRootSequence(uint64_t seq) {
  // Replaced atomically: a torn write would read back as a smaller number
  // and make the next publication reuse an old sequence.
  return util::WriteFileAtomic(rootSeqPath_, std::to_string(seq), 0600);
}

util::Status RootIndex::storeRootIndexOn(const util::Context& ctx, const p2p::PeerId& pid,
                                         const proto::RootIndexStoreRequest& req) {
  LS_TRY(p2p::StreamPtr s, core_.host.NewStream(ctx, pid, proto::kProtocolRootIndexStore));
  LS_TRY_STATUS(proto::WriteRequest(ctx, *s, req));
  proto::RootIndexStoreResponse resp;
  LS_TRY_STATUS(proto::ReadResponse(ctx, *s, &resp));
  // A refusal by the node becomes an error just like a transport failure, so PublishRootIndex
  // counts neither as accepted.
  if (!resp.OK) return util::Errorf("peer rejected root index store: {}", resp.Error);
  return util::Ok();
}

// Returns the response unchecked: callers must look at Found, and the signature is verified in
// RecoverFromNetwork, not here.
util::Result<proto::RootIndexFetchResponse> RootIndex::fetchRootIndexFrom(const util::Context& ctx,
                                                                          const p2p::PeerId& pid,
                                                                          ByteView pub) {
  LS_TRY(p2p::StreamPtr s, core_.host.NewStream(ctx, pid, proto::kProtocolRootIndexFetch));
  proto::RootIndexFetchRequest req;
  req.PubKey.assign(pub.begin(), pub.end());
  LS_TRY_STATUS(proto::WriteRequest(ctx, *s, req));
  proto::RootIndexFetchResponse resp;
  LS_TRY_STATUS(proto::ReadResponse(ctx, *s, &resp));
  return resp;
}

// Returns how many manifests were written. Zero can also mean that the context ended before any
// node gave a usable record. The mutex is held throughout, waiting included, so a second call
// starts after the first has finished.
util::Result<int> RootIndex::RecoverFromNetwork(const util::Context& ctx) {
  std::lock_guard recovering(recoverMu_);
  if (core_.signKey.empty()) return util::Error::New("no signing key for this identity");
  const Bytes pub = crypto::PublicKeyOf(core_.signKey);
  const p2p::PeerId self = core_.host.ID();

  std::optional<proto::RootIndexFetchResponse> chosen;
  // Repeats whole passes over the roster, with a pause between them, until one yields a verified
  // record or the context ends. A pass does not stop at the first record, because another node may
  // hold a newer one.
  while (!chosen && !ctx.Done()) {
    if (candidates_.roster().count() == 0) candidates_.refreshOfficialRoster(ctx);
    for (const auto& entry : candidates_.roster().all()) {
      if (ctx.Done()) break;
      auto pid = p2p::PeerId::Parse(entry.peer_id);
      if (!pid || *pid == self) continue;
      {
        scopedTimeout t(ctx, core_.tuning.recoverConnectTimeout);
        if (!candidates_.ensureOfficialConnected(t.ctx(), *pid, entry.multiaddrs)) continue;
      }
      // Declared outside the time-limited scope so the response outlives it; the initial error is
      // replaced by the fetch below.
      util::Result<proto::RootIndexFetchResponse> r = util::Error::New("not fetched");
      {
        scopedTimeout t(ctx, core_.tuning.recoverFetchTimeout);
        r = fetchRootIndexFrom(t.ctx(), *pid, pub);
      }
      if (!r || !r->Found) continue;
      // Checked against this identity's own public key, so a record altered on a node or signed by
      // another key is dropped before its sequence can win.
      if (!crypto::Verify(pub, proto::RootIndexSignedMessage(r->Sequence, r->Payload),
                          r->Signature)) {
        core_.log("client: root index from {} failed signature verification, ignoring",
                  pid->ToString());
        continue;
      }
      // The highest sequence wins and a tie keeps the earlier answer: of 4, 6 and 6, the first 6
      // is used.
      if (!chosen || r->Sequence > chosen->Sequence) chosen = std::move(*r);
    }
    if (!chosen && !ctx.SleepFor(core_.tuning.recoverRetryPause)) break;
  }
  if (!chosen) {
    core_.log("client: root index lookup: no official node answered");
    return 0;
  }

  auto plain = crypto::Decrypt(core_.key, chosen->Payload);
  if (!plain) return util::Error::Wrap(plain.error(), "decrypt root index payload");
  auto list = DecodeRootIndexPayload(AsString(*plain));
  if (!list) return util::Error::Wrap(list.error(), "unmarshal root index payload");
  core_.log("client: root index record found, seq={}, payload has {} file(s)", chosen->Sequence,
            list->size());

  // A record no newer than what this box last published lists files as they
  // were then: one deleted since (its chunks gone) must not come back. Such a
  // record only repairs manifests that are here but unreadable, unless this
  // box has no files at all (a new machine, or lost local state).
  const bool newer = chosen->Sequence > loadRootSequence();
  // Stays false if the manifests cannot be listed, so a failed listing is not mistaken for an
  // empty box and old files are not brought back.
  bool emptyHere = false;
  if (!newer) {
    auto local = core_.manifests.List();
    emptyHere = local && local->empty();
  }
  int restored = 0;
  for (const auto& man : *list) {
    if (core_.manifests.Load(man.Path)) continue;  // a local manifest that loads is kept as it is
    std::error_code ec;
    // With 12 stored and a record numbered 12, a path whose manifest file is gone is skipped as
    // deleted, while one whose file exists but did not load is written again. An error from exists
    // also counts as gone.
    if (!newer && !emptyHere && !std::filesystem::exists(core_.manifests.PathFor(man.Path), ec)) {
      continue;
    }
    if (auto st = core_.manifests.Save(man); !st) {
      core_.log("client: restore manifest {} from root index: {}", man.Path, st.error());
      continue;
    }
    core_.log(
        "client: restored manifest {} from network root index (local copy missing or unreadable)",
        man.Path);
    ++restored;
  }
  // The stored sequence only grows: a record older than what this box last
  // published (a node that missed later pushes) does not lower it.
  if (auto st = saveRootSequence(std::max(loadRootSequence(), chosen->Sequence)); !st) {
    // The restored manifests stand even if the number cannot be saved, so this is logged and the
    // count is still returned.
    core_.log("client: persist recovered root sequence: {}", st.error());
  }
  if (restored > 0) core_.log("client: restored {} file(s) from network root index", restored);
  return restored;
}

}  // namespace lodestash::client
