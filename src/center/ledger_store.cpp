#include "center/ledger_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace lodestash::center {

namespace {

constexpr std::array<std::string_view, kBucketCount> kBucketNames = {
    "accounts", "leases", "system", "token_requests", "releases", "tickets"};

// Named database holding one counter per bucket, key = bucket name, value =
// the last number handed out as decimal text. Kept apart from the buckets so
// their listings never see it.
constexpr const char* kMetaName = "__sequences__";

MDB_val Val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }
std::string_view View(const MDB_val& v) {
  return std::string_view(static_cast<const char*>(v.mv_data), v.mv_size);
}

}  // namespace

std::string_view BucketName(Bucket b) { return kBucketNames[static_cast<int>(b)]; }

Error MdbError(std::string_view context, int rc) {
  std::string msg = fmt::format("{}: {}", context, mdb_strerror(rc));
  if (rc > 0) {
    // Positive codes are errno values; keep them recognisable with IsErrno.
    return Error::WithCause(std::move(msg), util::ErrnoError(rc));
  }
  return Error::Typed(MdbCode{rc}, std::move(msg));
}

Result<std::optional<std::string>> ReadTxn::Get(Bucket b, std::string_view key) const {
  MDB_val k = Val(key), v{};
  // LMDB refuses empty and over-long keys; no such key can be stored either.
  if (key.empty() || key.size() > static_cast<size_t>(mdb_env_get_maxkeysize(store_->env_))) {
    return std::optional<std::string>();
  }
  int rc = mdb_get(txn_, store_->dbi_[static_cast<int>(b)], &k, &v);
  if (rc == MDB_NOTFOUND) return std::optional<std::string>();
  if (rc != 0) return MdbError(fmt::format("read {}", BucketName(b)), rc);
  return std::optional<std::string>(std::string(View(v)));
}

Status ReadTxn::ForEach(Bucket b, const Visitor& fn) const {
  MDB_cursor* cur = nullptr;
  int rc = mdb_cursor_open(txn_, store_->dbi_[static_cast<int>(b)], &cur);
  if (rc != 0) return MdbError(fmt::format("iterate {}", BucketName(b)), rc);
  std::unique_ptr<MDB_cursor, void (*)(MDB_cursor*)> guard(cur, mdb_cursor_close);
  MDB_val k{}, v{};
  for (rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0;
       rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
    Result<bool> more = fn(View(k), View(v));
    if (!more) return more.error();
    if (!*more) return util::Ok();
  }
  if (rc != MDB_NOTFOUND) return MdbError(fmt::format("iterate {}", BucketName(b)), rc);
  return util::Ok();
}

Status WriteTxn::Put(Bucket b, std::string_view key, std::string_view value) {
  MDB_val k = Val(key), v = Val(value);
  int rc = mdb_put(txn_, store_->dbi_[static_cast<int>(b)], &k, &v, 0);
  if (rc != 0) return MdbError(fmt::format("write {}", BucketName(b)), rc);
  return util::Ok();
}

Status WriteTxn::Delete(Bucket b, std::string_view key) {
  if (key.empty() || key.size() > static_cast<size_t>(mdb_env_get_maxkeysize(store_->env_))) {
    return util::Ok();  // no such key can be stored
  }
  MDB_val k = Val(key);
  int rc = mdb_del(txn_, store_->dbi_[static_cast<int>(b)], &k, nullptr);
  if (rc != 0 && rc != MDB_NOTFOUND) return MdbError(fmt::format("delete from {}", BucketName(b)), rc);
  return util::Ok();
}

Result<uint64_t> WriteTxn::NextSequence(Bucket b) {
  std::string_view name = BucketName(b);
  MDB_val k = Val(name), v{};
  uint64_t last = 0;
  int rc = mdb_get(txn_, store_->meta_, &k, &v);
  if (rc == 0) {
    std::string_view text = View(v);
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), last);
    if (ec != std::errc() || p != text.data() + text.size()) {
      return util::Errorf("sequence of {}: bad counter {:?}", name, std::string(text));
    }
  } else if (rc != MDB_NOTFOUND) {
    return MdbError(fmt::format("sequence of {}", name), rc);
  }
  if (last == UINT64_MAX) return util::Errorf("sequence of {}: exhausted", name);
  uint64_t next = last + 1;
  std::string text = std::to_string(next);
  MDB_val nv = Val(text);
  rc = mdb_put(txn_, store_->meta_, &k, &nv, 0);
  if (rc != 0) return MdbError(fmt::format("sequence of {}", name), rc);
  return next;
}

Result<std::unique_ptr<Store>> Store::Open(const std::string& dataDir, uint64_t mapSize,
                                           StoreOptions options) {
  std::unique_ptr<Store> s(new Store());
  s->options_ = std::move(options);
  s->path_ = dataDir + "/" + std::string(kLedgerFileName);

  // The exclusive lock is taken on the data file itself (flock is independent
  // of the fcntl locks LMDB uses on its "-lock" file). LOCK_EX without
  // LOCK_NB: a second center on this directory waits here until the first
  // closes the store or exits.
  int fd;
  do {
    fd = ::open(s->path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return util::SysError(fmt::format("open {}", s->path_), errno);
  s->lockFd_ = fd;
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return util::SysError(fmt::format("lock {}", s->path_), errno);

  if ((rc = mdb_env_create(&s->env_)) != 0) {
    s->env_ = nullptr;
    return MdbError("create environment", rc);
  }
  if ((rc = mdb_env_set_maxdbs(s->env_, kBucketCount + 2)) != 0) {
    return MdbError("set max dbs", rc);
  }
  if ((rc = mdb_env_set_mapsize(s->env_, mapSize)) != 0) return MdbError("set map size", rc);
  // MDB_NOTLS: read transactions are not tied to thread-local slots, so
  // request handlers on pooled threads never collide. MDB_NOMETASYNC: a
  // commit syncs its pages before it writes the meta page, but leaves the
  // meta page's sync to the sync thread (see the header), which answers no
  // update before it.
  if ((rc = mdb_env_open(s->env_, s->path_.c_str(), MDB_NOSUBDIR | MDB_NOTLS | MDB_NOMETASYNC,
                         0600)) != 0) {
    return MdbError(fmt::format("open {}", s->path_), rc);
  }

  // Free reader slots left behind by processes that died (a killed center):
  // a stale slot would pin old pages and make the file grow.
  int dead = 0;
  (void)mdb_reader_check(s->env_, &dead);

  // Create the buckets (in their fixed order) and the counter table, and keep
  // the handles for the life of the environment.
  MDB_txn* txn = nullptr;
  if ((rc = mdb_txn_begin(s->env_, nullptr, 0, &txn)) != 0) return MdbError("begin", rc);
  for (int i = 0; i < kBucketCount; ++i) {
    std::string name(kBucketNames[i]);
    if ((rc = mdb_dbi_open(txn, name.c_str(), MDB_CREATE, &s->dbi_[i])) != 0) {
      mdb_txn_abort(txn);
      return MdbError(fmt::format("create bucket {}", name), rc);
    }
  }
  if ((rc = mdb_dbi_open(txn, kMetaName, MDB_CREATE, &s->meta_)) != 0) {
    mdb_txn_abort(txn);
    return MdbError("create sequence table", rc);
  }
  if ((rc = mdb_txn_commit(txn)) != 0) return MdbError("commit", rc);
  // Whatever a previous process committed without syncing is synced now:
  // answers given here may rest on it.
  if ((rc = mdb_env_sync(s->env_, 1)) != 0) return MdbError("sync", rc);
  MDB_envinfo info{};
  if ((rc = mdb_env_info(s->env_, &info)) != 0) return MdbError("read environment", rc);
  s->committed_ = s->durable_ = info.me_last_txnid;
  s->writer_ = std::thread([store = s.get()] { store->writerLoop(); });
  s->syncer_ = std::thread([store = s.get()] { store->syncLoop(); });
  return s;
}

Store::~Store() { Close(); }

void Store::Close() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  queued_.notify_all();
  // The writer runs what is queued and then ends; the sync thread answers
  // the last batches and then ends.
  if (writer_.joinable()) writer_.join();
  if (syncer_.joinable()) syncer_.join();
  if (env_) {
    mdb_env_close(env_);
    env_ = nullptr;
  }
  if (lockFd_ >= 0) {
    ::close(lockFd_);  // releases the flock
    lockFd_ = -1;
  }
}

StoreStats Store::Stats() const {
  std::lock_guard lock(mu_);
  StoreStats s = stats_;
  s.waiting = queue_.size();
  return s;
}

Result<StoreUsage> Store::Usage() const {
  if (!env_) return Error::New("ledger store is closed");
  MDB_envinfo info{};
  int rc = mdb_env_info(env_, &info);
  if (rc != 0) return MdbError("read environment", rc);
  MDB_stat st{};
  if ((rc = mdb_env_stat(env_, &st)) != 0) return MdbError("read environment", rc);
  return StoreUsage{(static_cast<uint64_t>(info.me_last_pgno) + 1) * st.ms_psize,
                    static_cast<uint64_t>(info.me_mapsize)};
}

Status Store::View(const std::function<Status(ReadTxn&)>& fn) const {
  if (!env_) return Error::New("ledger store is closed");
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn);
  if (rc != 0) return MdbError("begin read transaction", rc);
  ReadTxn tx(this, txn);
  Status st = fn(tx);
  mdb_txn_abort(txn);
  return st;
}

}  // namespace lodestash::center
