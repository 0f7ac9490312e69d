// A client on a loopback host with no peers, its local cache and data folder
// in a temporary directory, and a log that records its lines: for the unit
// tests of the parts that need no network (manifests, status, the reader
// over cached chunks, chunking).
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "client/client.h"
#include "crypto/cryptostore.h"
#include "p2p/core/keys.h"
#include "util/testing/log_lines.h"
#include "util/testing/temp_dir.h"

namespace lodestash::client::testing {

using util::testing::LogLines;
using util::testing::TempDir;

class LocalClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p2p::HostOptions o;
    o.identityKey = p2p::Ed25519PrivateFromSeed(Bytes(32, 3));
    o.listenIp = "127.0.0.1";
    auto h = p2p::Host::Create(std::move(o));
    ASSERT_TRUE(h.ok()) << h.error().Message();
    host_ = std::move(*h);
    auto cache = storage::BlockStore::Open(tmp_.path() / "cache", -1);
    ASSERT_TRUE(cache.ok());
    cache_ = std::move(*cache);
    client_ = makeClient(2);
  }
  void TearDown() override {
    client_.reset();
    if (host_) host_->Close();
  }

  std::unique_ptr<Client> makeClient(int replicas, int64_t retentionDays = 7, Tuning t = {}) {
    ClientDeps deps;
    deps.host = host_.get();
    deps.masterKey = key_;
    deps.replicas = replicas;
    deps.localCache = cache_;
    deps.manifestDir = tmp_.path() / "manifests";
    deps.cacheRetentionDays = retentionDays;
    deps.log = log_.Log();
    deps.tuning = t;
    return Client::New(std::move(deps));
  }

  // Encrypts plain as a chunk, caches it and answers its hash.
  std::string cacheChunk(ByteView plain) {
    auto blob = crypto::Encrypt(key_, plain);
    EXPECT_TRUE(blob.ok());
    std::string hash = crypto::ContentHash(*blob);
    EXPECT_TRUE(cache_->Put(hash, *blob));
    return hash;
  }

  TempDir tmp_{"client-unit-"};
  LogLines log_;
  const Bytes key_ = Bytes(32, 5);
  std::unique_ptr<p2p::Host> host_;
  std::shared_ptr<storage::BlockStore> cache_;
  std::unique_ptr<Client> client_;
};

}  // namespace lodestash::client::testing
