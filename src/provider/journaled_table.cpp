/*
 * One mutex guards the current journal and its counters. An append writes to that journal and may
 * start the compaction thread, which calls the owner's snapshot callback; the callback comes back
 * in through RotateLocked, after which the thread replaces the table and unlinks the covered
 * journals. A flush takes its own reference to the journal, so appends can go on beside it.
 * Appends and rotations return an error until Start has succeeded.
 */
#include "provider/journaled_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <utility>
#include <vector>

#include "util/atomic_file.h"

namespace lodestash::provider {

namespace fs = std::filesystem;

// Shared by journal_ and any flush in progress, so a rotation cannot close the descriptor in the
// middle of an fdatasync.
struct journaledTable::journalFile {
  explicit journalFile(int f) : fd(f) {}
  ~journalFile() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
  off_t size = 0;  // bytes of whole lines written
};

namespace {

fs::path folderOf(const fs::path& p) {
  return p.has_parent_path() ? p.parent_path() : fs::path(".");
}

// The journals beside tablePath, by generation.
std::vector<std::pair<uint64_t, fs::path>> listJournals(const fs::path& tablePath) {
  std::vector<std::pair<uint64_t, fs::path>> out;
  const std::string prefix = tablePath.filename().string() + ".journal-";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folderOf(tablePath), ec)) {
    std::string name = e.path().filename().string();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    uint64_t gen = 0;
    const char* first = name.data() + prefix.size();
    const char* last = name.data() + name.size();
    // The whole suffix must be a number, so a name ending in ".journal-7.tmp" is passed over.
    // Sorting by the parsed value puts generation 10 after 9, which name order would not.
    auto [p, err] = std::from_chars(first, last, gen);
    if (err == std::errc() && p == last) out.emplace_back(gen, e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

journaledTable::journaledTable(fs::path tablePath, Snapshot snapshot, util::Log log,
                               size_t minCompactLines)
    : tablePath_(std::move(tablePath)),
      snapshot_(std::move(snapshot)),
      log_(std::move(log)),
      minCompactLines_(minCompactLines),
      sync_([this]() -> util::Status {
        std::shared_ptr<journalFile> f;
        {
          std::lock_guard lock(mu_);
          f = journal_;
        }
        if (f && ::fdatasync(f->fd) != 0) {
          return util::SysError("sync journal of " + tablePath_.string(), errno);
        }
        return util::Ok();
      }) {}

journaledTable::~journaledTable() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Joined outside the lock, because compact() needs mu_ to finish; stopping_ keeps a late
    // append from starting another thread.
    t = std::move(compactor_);
  }
  if (t.joinable()) t.join();
}

fs::path journaledTable::journalPath(uint64_t gen) const {
  return fs::path(tablePath_.string() + ".journal-" + std::to_string(gen));
}

util::Status journaledTable::Load(const fs::path& tablePath,
                                  const std::function<util::Status(std::string_view)>& onTable,
                                  const std::function<void(std::string_view)>& onLine) {
  auto table = util::ReadFile(tablePath);
  if (!table && !util::IsErrno(table.error(), ENOENT)) return table.error();
  LS_TRY_STATUS(onTable(table ? std::string_view(*table) : std::string_view()));
  for (const auto& [gen, path] : listJournals(tablePath)) {
    LS_TRY(std::string text, util::ReadFile(path));
    std::string_view rest = text;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      if (!line.empty()) onLine(line);
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  return util::Ok();
}

util::Status journaledTable::openJournalLocked(uint64_t gen) {
  fs::path p = journalPath(gen);
  int fd;
  do {
    // O_APPEND puts the next write at the new end after ftruncate shortens the file; a plain
    // offset would leave a gap of zero bytes. O_TRUNC matches the size of 0 in a new journalFile,
    // should an earlier attempt have left this name behind.
    fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return util::SysError("open " + p.string(), errno);
  auto f = std::make_shared<journalFile>(fd);
  // The new name must be on disk before any line synced into it counts.
  LS_TRY_STATUS(util::SyncDir(folderOf(tablePath_)));
  journal_ = std::move(f);
  gen_ = gen;
  lines_ = 0;
  broken_ = false;
  return util::Ok();
}

util::Status journaledTable::Start(std::string_view tableText) {
  auto journals = listJournals(tablePath_);
  const uint64_t last = journals.empty() ? 0 : journals.back().first;
  // The table goes first: a crash before the unlinks leaves journals that merely replay over it.
  // With generations 3 and 4 found, the new journal is 5 and sorts after any old one still there.
  LS_TRY_STATUS(util::WriteFileAtomic(tablePath_, tableText));
  for (const auto& [gen, path] : journals) ::unlink(path.c_str());
  std::lock_guard lock(mu_);
  return openJournalLocked(last + 1);
}

util::Status journaledTable::AppendLocked(std::string_view line, size_t tableEntries) {
  std::lock_guard lock(mu_);
  if (!journal_) return util::Error::New("journal not started");
  util::Status st = util::Ok();
  if (broken_) {
    st = util::Error::New("journal unusable after a failed write");
  } else {
    // Two writes rather than a copy: a line can carry a large record.
    st = util::WriteAll(journal_->fd, AsBytes(line));
    if (st) st = util::WriteAll(journal_->fd, AsBytes(std::string_view("\n")));
    if (st) {
      // Advances only after both writes: if a line fails at size 200 with 30 bytes written, the
      // file is cut back to 200.
      journal_->size += static_cast<off_t>(line.size() + 1);
      ++lines_;
    } else if (::ftruncate(journal_->fd, journal_->size) != 0) {
      // A cut line would swallow the next one: no more appends to this
      // journal (the compaction below starts a new one).
      broken_ = true;
    }
  }
  if (!compacting_ && !stopping_ &&
      (broken_ || lines_ > std::max<uint64_t>(minCompactLines_, tableEntries))) {
    compacting_ = true;
    // compacting_ is false, so the old thread has left its last locked section and this join
    // cannot deadlock on mu_.
    if (compactor_.joinable()) compactor_.join();  // the last one has finished its work
    compactor_ = std::thread([this] { compact(); });
  }
  if (!st) return util::Error::Wrap(st.error(), "append " + journalPath(gen_).string());
  return util::Ok();
}

util::Status journaledTable::Sync() { return sync_.Sync(); }

util::Status journaledTable::RotateLocked() {
  std::lock_guard lock(mu_);
  if (!journal_) return util::Error::New("journal not started");
  // Callers whose lines are in this journal may still be waiting for a
  // sync, which from now on flushes the next journal: flush this one first.
  if (::fdatasync(journal_->fd) != 0) {
    return util::SysError("sync " + journalPath(gen_).string(), errno);
  }
  const uint64_t done = gen_;
  LS_TRY_STATUS(openJournalLocked(gen_ + 1));
  // Set only once the next journal is open: going from 4 to 5 records 4.
  covered_ = done;
  return util::Ok();
}

void journaledTable::compact() {
  util::Result<std::string> text = snapshot_();
  uint64_t covered;
  {
    std::lock_guard lock(mu_);
    covered = covered_;
  }
  if (!text) {
    log_("provider: compact {} failed: {}", tablePath_.string(), text.error());
  } else if (auto st = util::WriteFileAtomic(tablePath_, *text); !st) {
    // The journals stay; the next compaction's table covers them as well.
    log_("provider: compact {} failed: {}", tablePath_.string(), st.error());
  } else {
    for (const auto& [gen, path] : listJournals(tablePath_)) {
      // Journals left by an earlier failed table write go too: with covered at 5, files 4 and 5
      // are removed and 6, which takes the current appends, stays.
      if (gen <= covered) ::unlink(path.c_str());
    }
    std::lock_guard lock(mu_);
    ++compactions_;
  }
  std::lock_guard lock(mu_);
  // Cleared on failure as well, so a later append can try again.
  compacting_ = false;
}

uint64_t journaledTable::Compactions() const {
  std::lock_guard lock(mu_);
  return compactions_;
}

}  // namespace lodestash::provider
