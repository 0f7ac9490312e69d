// Group commit of the ledger store: callers queue their updates, one writer
// thread runs what has gathered as one batch (each update nested in the
// batch's transaction), commits and syncs once, then answers every caller.
//
// Why nested transactions: a batch must give each update the result it would
// have had alone. A failing update aborts its own child transaction, which
// discards exactly its writes; the child of the next update starts from the
// parent, which holds the writes of every earlier successful update of the
// batch, so arrival order is kept.
#include <optional>
#include <vector>

#include "center/ledger_store.h"

namespace lodestash::center {

struct Store::pendingUpdate {
  const std::function<Status(WriteTxn&)>* fn;
  std::optional<Status> result;  // set under mu_ by the writer
  std::condition_variable done;  // signalled once result is set
};

Status Store::Update(const std::function<Status(WriteTxn&)>& fn) {
  if (std::this_thread::get_id() == writer_.get_id()) {
    return Error::New("ledger store: update started inside an update");
  }
  pendingUpdate op{&fn, std::nullopt, {}};
  std::unique_lock lock(mu_);
  if (closing_ || !env_) return Error::New("ledger store is closed");
  queue_.push_back(&op);
  queued_.notify_one();
  op.done.wait(lock, [&] { return op.result.has_value(); });
  return std::move(*op.result);
}

void Store::writerLoop() {
  std::vector<pendingUpdate*> batch;
  for (;;) {
    batch.clear();
    {
      std::unique_lock lock(mu_);
      queued_.wait(lock, [&] { return !queue_.empty() || closing_; });
      if (queue_.empty()) return;  // closing, and everything queued was answered
      // Everything that arrived while the previous batch was committed.
      while (!queue_.empty() && batch.size() < kMaxBatch) {
        batch.push_back(queue_.front());
        queue_.pop_front();
      }
    }
    runBatch(batch);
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

}  // namespace

void Store::runBatch(const std::vector<pendingUpdate*>& batch) {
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

  std::lock_guard lock(mu_);
  stats_.commits += commits;
  stats_.updates += batch.size();
  for (size_t i = 0; i < batch.size(); ++i) {
    batch[i]->result = std::move(results[i]);
    batch[i]->done.notify_one();
  }
}

}  // namespace lodestash::center
