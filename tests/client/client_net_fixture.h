// The fixture of the client's network tests: a LoopbackNet under a temporary
// folder, a log that records every line, and helpers to make data and clients.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "client/file_reader.h"
#include "loopback_net.h"
#include "misbehave.h"
#include "util/atomic_file.h"
#include "util/json.h"
#include "util/testing/log_lines.h"
#include "util/testing/temp_dir.h"

namespace lodestash::client::testing {

using namespace std::chrono_literals;
using util::testing::LogLines;
using util::testing::TempDir;

inline constexpr size_t kMiB = size_t{1} << 20;

// n bytes that differ between seeds and never repeat with a short period.
inline Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  uint32_t x = 2463534242u ^ seed;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b[i] = static_cast<uint8_t>(x);
  }
  return b;
}

class ClientNetTest : public ::testing::Test {
 protected:
  void SetUp() override { startNet({}); }
  void TearDown() override {
    client_.reset();
    net_.reset();
  }

  void startNet(NetOptions o) {
    client_.reset();
    net_.reset();
    // Every net gets a folder of its own: nothing carries over from the last.
    auto net = LoopbackNet::Start(tmp_.path() / ("net" + std::to_string(++nets_)), std::move(o));
    ASSERT_TRUE(net.ok()) << net.error().Message();
    net_ = std::move(*net);
  }

  // The client of the net's box, kept in client_.
  Client& newClient(int replicas = 2, Tuning tuning = {}, bool withCenter = true,
                    std::shared_ptr<ProviderFinder> dht = nullptr) {
    client_.reset();
    auto c = net_->NewClient(replicas, tuning, log_.Log(), withCenter, std::move(dht));
    EXPECT_TRUE(c.ok()) << c.error().Message();
    if (c.ok()) client_ = std::move(*c);
    return *client_;
  }

  util::Result<FileStatus> upload(const std::string& name, const Bytes& data,
                                  int64_t sizeHint = -1) {
    MemorySource src(data);
    Deadline d(120s);
    return client_->UploadFile(d, name, src,
                               sizeHint < 0 ? static_cast<int64_t>(data.size()) : sizeHint);
  }

  util::Result<Bytes> fetch(const std::string& name) {
    BytesSink sink;
    Deadline d(120s);
    LS_TRY_STATUS(client_->FetchToWriter(d, name, sink));
    return std::move(sink.bytes);
  }

  // The JSON of a state file of the box ("replication.json", "billing.json").
  util::json::Value stateFile(const std::string& name) {
    auto text = util::ReadFile(net_->clientDir / name);
    if (!text) return util::json::Value();
    auto v = util::json::Parse(*text);
    return v ? *v : util::json::Value();
  }

  // Every peer ID that the replication state lists for hash, with its tier.
  std::map<std::string, std::string> listed(const std::string& hash) {
    return client_->uploader().repl().snapshotOf(hash);
  }

  TempDir tmp_{"client-net-"};
  int nets_ = 0;
  LogLines log_;
  std::unique_ptr<LoopbackNet> net_;
  std::unique_ptr<Client> client_;
};

}  // namespace lodestash::client::testing
