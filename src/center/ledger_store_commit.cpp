// Group commit of the ledger store: callers queue their updates, one writer
// thread runs what has gathered as one batch (each update nested in the
// batch's transaction), commits and syncs once, then answers every caller.
//
// Why nested transactions: a batch must give each update the result it would
// have had alone. A failing update aborts its own child transaction, which
// discards exactly its writes; the child of the next update starts from the
// parent, which holds the writes of every earlier successful update of the
// batch, so arrival order is kept.
#include <algorithm>
#include <optional>
#include <vector>

#include "center/ledger_store.h"

namespace lodestash::center {

struct Store::pendingUpdate {
  const std::function<Status(WriteTxn&)>* fn;
  std::optional<Status> result;  // set under mu_ once the outcome is durable
  std::condition_variable done;  // signalled once result is set
};

Status Store::Update(const std::function<Status(WriteTxn&)>& fn) {
  if (std::this_thread::get_id() == writer_.get_id()) {
    return Error::New("ledger store: update started inside an update");
  }
  pendingUpdate op{&fn, std::nullopt, {}};
  std::unique_lock lock(mu_);
  if (closing_ || !env_) return Error::New("ledger store is closed");
  if (failed_) return *failed_;
  queue_.push_back(&op);
  queued_.notify_one();
  op.done.wait(lock, [&] { return op.result.has_value(); });
  return std::move(*op.result);
}

void Store::writerLoop() {
  for (;;) {
    std::vector<pendingUpdate*> batch;
    {
      std::unique_lock lock(mu_);
      queued_.wait(lock, [&] { return !queue_.empty() || closing_; });
      if (queue_.empty()) {  // closing, and everything queued has run
        writerDone_ = true;
        unsynced_.notify_all();
        return;
      }
      // Everything that arrived while the previous batch was committed.
      while (!queue_.empty() && batch.size() < kMaxBatch) {
        batch.push_back(queue_.front());
        queue_.pop_front();
      }
      if (failed_) {
        for (pendingUpdate* u : batch) {
          u->result = *failed_;
          u->done.notify_one();
        }
        continue;
      }
    }
    runBatch(std::move(batch));
  }
}

Status Store::runAlone(const std::function<Status(WriteTxn&)>& fn) {
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env_, nullptr, 0, &txn);
  if (rc != 0) return MdbError("begin write transaction", rc);
  WriteTxn tx(this, txn);
  Status st = fn(tx);
  if (!st) {
    mdb_txn_abort(txn);
    return st;
  }
  rc = mdb_txn_commit(txn);  // frees txn whatever the outcome
  if (rc != 0) return MdbError("commit", rc);
  return util::Ok();
}

namespace {

bool IsMdbCode(const Error& e, int code) {
  const MdbCode* c = e.As<MdbCode>();
  return c && c->code == code;
}

uint64_t LastTxnID(MDB_env* env) {
  MDB_envinfo info{};
  (void)mdb_env_info(env, &info);
  return info.me_last_txnid;
}

}  // namespace

void Store::runBatch(std::vector<pendingUpdate*> batch) {
  std::vector<Status> results(batch.size());
  uint64_t commits = 0;

  // Runs every update of the batch nested in one transaction; false when the
  // batch could not be committed as a whole (then nothing of it was kept).
  auto together = [&]() -> bool {
    MDB_txn* parent = nullptr;
    int rc = mdb_txn_begin(env_, nullptr, 0, &parent);
    if (rc != 0) return false;
    for (size_t i = 0; i < batch.size(); ++i) {
      MDB_txn* child = nullptr;
      // A lone update needs no child: its own failure aborts the parent,
      // which holds nothing else.
      const bool nested = batch.size() > 1;
      if (nested && (rc = mdb_txn_begin(env_, parent, 0, &child)) != 0) {
        mdb_txn_abort(parent);
        return false;
      }
      WriteTxn tx(this, nested ? child : parent);
      Status st = (*batch[i]->fn)(tx);
      if (!st) {
        if (!nested) {
          mdb_txn_abort(parent);
          results[i] = std::move(st);
          return true;
        }
        mdb_txn_abort(child);
        // The batch's transaction being full says nothing about the update
        // alone: run the batch again one by one.
        if (IsMdbCode(st.error(), MDB_TXN_FULL)) {
          mdb_txn_abort(parent);
          return false;
        }
        results[i] = std::move(st);
        continue;
      }
      if (nested && (rc = mdb_txn_commit(child)) != 0) {
        mdb_txn_abort(parent);
        return false;
      }
    }
    if (options_.beforeCommit) options_.beforeCommit(batch.size());
    rc = mdb_txn_commit(parent);  // frees parent whatever the outcome
    if (rc != 0) {
      if (batch.size() == 1) {
        results[0] = MdbError("commit", rc);
        return true;
      }
      return false;
    }
    ++commits;
    return true;
  };

  if (!together()) {
    // Not one update of the batch was kept: give each its own transaction,
    // and so the result it has alone.
    for (size_t i = 0; i < batch.size(); ++i) {
      results[i] = runAlone(*batch[i]->fn);
      if (results[i]) ++commits;
    }
  }

  const uint64_t last = LastTxnID(env_);
  std::lock_guard lock(mu_);
  stats_.commits += commits;
  if (last > committed_) {
    // This batch's commit synced its pages after the previous commit's meta
    // page had been written, and so synced that meta page too.
    durable_ = std::max(durable_, committed_);
    committed_ = last;
  }
  // The answers rest on everything committed so far (a failed or read-only
  // update may have read the previous batch), so they wait for all of it.
  batches_.push_back(unsyncedBatch{committed_, std::move(batch), std::move(results)});
  answerDurableLocked();
  unsynced_.notify_one();
}

void Store::answerDurableLocked() {
  while (!batches_.empty() && (failed_ || batches_.front().txnid <= durable_)) {
    unsyncedBatch& b = batches_.front();
    for (size_t i = 0; i < b.updates.size(); ++i) {
      b.updates[i]->result = failed_ ? Status(*failed_) : std::move(b.results[i]);
      b.updates[i]->done.notify_one();
    }
    stats_.updates += b.updates.size();
    batches_.pop_front();
  }
}

void Store::syncLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    unsynced_.wait(lock, [&] { return !batches_.empty() || writerDone_; });
    if (batches_.empty()) return;        // the writer has ended and all is answered
    const uint64_t target = committed_;  // its meta page is written: the sync covers it
    lock.unlock();
    if (options_.beforeSync) options_.beforeSync();
    int rc = mdb_env_sync(env_, 1);
    lock.lock();
    ++stats_.syncs;
    if (rc != 0 && !failed_) {
      // Which of the unanswered commits reached the disk is unknown now, and
      // a later sync may succeed without the lost pages: stop here.
      failed_ = MdbError("sync ledger", rc);
    }
    if (rc == 0) durable_ = std::max(durable_, target);
    answerDurableLocked();
  }
}

}  // namespace lodestash::center
