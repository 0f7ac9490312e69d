// What the client needs of the DHT, and the byte streams it reads uploads
// from and writes downloads to, as small interfaces so that the client can be
// built and tested without a DHT and with any source or sink.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "p2p/core/byte_stream.h"
#include "p2p/core/multiaddr.h"
#include "p2p/discovery/dht_keys.h"
#include "p2p/kad/dht.h"
#include "util/bytes.h"
#include "util/context.h"
#include "util/error.h"

namespace lodestash::client {

// Provider-record lookups. Each call is bounded by the caller's context.
class ProviderFinder {
 public:
  virtual ~ProviderFinder() = default;
  // Holders of one chunk (hex content hash), at most `count`. On an error
  // the providers found before it are still returned, with the error.
  struct HashProviders {
    std::vector<p2p::AddrInfo> found;
    std::optional<util::Error> err;
  };
  virtual HashProviders FindHashProviders(const util::Context& ctx, std::string_view hash,
                                          size_t count) = 0;
  // Boxes announcing the storage provider role, at most `count`, collected
  // until the lookup or the context ends.
  virtual std::vector<p2p::AddrInfo> FindRoleProviders(const util::Context& ctx, size_t count) = 0;
};

// The box's DHT as a ProviderFinder. Thread-safe (the DHT is).
class DHTProviderFinder : public ProviderFinder {
 public:
  explicit DHTProviderFinder(std::shared_ptr<p2p::DHT> dht) : dht_(std::move(dht)) {}
  HashProviders FindHashProviders(const util::Context& ctx, std::string_view hash,
                                  size_t count) override {
    auto r = p2p::FindHashProviders(ctx, *dht_, hash, count);
    if (!r) return {{}, r.error()};
    return {std::move(*r), std::nullopt};
  }
  std::vector<p2p::AddrInfo> FindRoleProviders(const util::Context& ctx, size_t count) override {
    return p2p::FindRoleProviders(ctx, *dht_, count);
  }

 private:
  std::shared_ptr<p2p::DHT> dht_;
};

// The end of a byte stream: the same value the p2p streams return, so one
// test covers every reader of the program.
inline const util::Error& ErrEOF = p2p::ErrEndOfStream;

// Where an upload's bytes come from. Read fills at least one byte of a
// non-empty buffer and returns the count, or fails: ErrEOF once every byte
// was read, any other error for a failed read. Used by one thread at a time.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual util::Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

// Where a download's bytes go. Write takes all of `data` or fails.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual util::Status Write(ByteView data) = 0;
};

// A source over bytes in memory (which must outlive it).
class MemorySource : public ByteSource {
 public:
  explicit MemorySource(ByteView data) : data_(data) {}
  util::Result<size_t> Read(std::span<uint8_t> buf) override;

 private:
  ByteView data_;
  size_t pos_ = 0;
};

// A source reading an open file descriptor (not owned) to its end.
class FdSource : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  util::Result<size_t> Read(std::span<uint8_t> buf) override;

 private:
  int fd_;
};

// A sink writing to an open file descriptor (not owned).
class FdSink : public ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  util::Status Write(ByteView data) override;

 private:
  int fd_;
};

// A sink collecting everything written into memory.
class BytesSink : public ByteSink {
 public:
  util::Status Write(ByteView data) override {
    bytes.insert(bytes.end(), data.begin(), data.end());
    return util::Ok();
  }
  Bytes bytes;
};

}  // namespace lodestash::client
