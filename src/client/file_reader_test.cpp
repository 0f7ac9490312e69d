// The seekable reader and whole-file reads over chunks in the local cache:
// Seek and Read rules, chunk boundaries, empty files, exact multiples of the
// chunk size, and manifests that do not match their chunks.
#include "client/file_reader.h"

#include <gtest/gtest.h>

#include "client/client_test_util.h"

namespace lodestash::client::testing {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 16));
  return b;
}

class FileReaderTest : public LocalClientTest {
 protected:
  // Stores `data` as a file of cached chunks under `path`; `size` overrides
  // the manifest's size (a damaged manifest).
  void storeFile(const std::string& path, const Bytes& data, int64_t size = -1) {
    FileManifest man{path, size < 0 ? static_cast<int64_t>(data.size()) : size, 1, {}};
    for (size_t off = 0; off < data.size(); off += kMiB) {
      size_t n = std::min(kMiB, data.size() - off);
      man.ChunkHashes.push_back(cacheChunk(ByteView(data.data() + off, n)));
    }
    ASSERT_TRUE(client_->manifests().Save(man));
  }
  std::unique_ptr<FileReader> open(const std::string& path) {
    auto r = client_->OpenFile(ctx_, path);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? std::move(*r) : nullptr;
  }
  // One step's outcome as text: "pos=N", "n=N", "EOF" or the error.
  std::string seek(FileReader& r, int64_t off, int whence) {
    auto p = r.Seek(off, whence);
    return p ? "pos=" + std::to_string(*p) : p.error().Message();
  }
  std::string read(FileReader& r, size_t bufSize, Bytes* out = nullptr) {
    Bytes buf(bufSize);
    auto n = r.Read(buf);
    if (!n) return n.error().Is(ErrEOF) ? "EOF" : n.error().Message();
    if (out) out->assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    return "n=" + std::to_string(*n);
  }

  util::Context ctx_ = util::Context::Background();
};

TEST_F(FileReaderTest, SeekAndReadRules) {
  storeFile("small", pattern(100, 1));
  storeFile("two", pattern(2 * kMiB, 2));
  struct Step {
    const char* file;
    char op;  // 's' seek, 'r' read
    int64_t a;
    int b;  // whence, or buffer size for reads
    std::string want;
  };
  const Step steps[] = {
      {"small", 's', -1, 0, "negative seek position"},
      {"small", 'r', 0, 1000, "n=100"},  // the failed seek left the position at 0
      {"small", 'r', 0, 1000, "EOF"},
      {"small", 's', 10, 2, "pos=110"},
      {"small", 'r', 0, 1000, "EOF"},
      {"small", 's', -20, 1, "pos=90"},
      {"small", 'r', 0, 1000, "n=10"},
      {"small", 's', -101, 2, "negative seek position"},
      {"small", 's', 0, 3, "invalid whence 3"},
      {"small", 's', 0, 0, "pos=0"},
      {"small", 'r', 0, 0, "n=0"},  // an empty buffer before the end
      {"two", 's', 1048575, 0, "pos=1048575"},
      {"two", 'r', 0, 4096, "n=1"},  // a read never spans two chunks
      {"two", 'r', 0, 4 * kMiB, "n=1048576"},
      {"two", 'r', 0, 10, "EOF"},
      {"two", 's', std::numeric_limits<int64_t>::max(), 0, "pos=9223372036854775807"},
      {"two", 's', 1, 1, "pos=9223372036854775807"},
      {"two", 'r', 0, 10, "EOF"},
  };
  std::map<std::string, std::unique_ptr<FileReader>> readers;
  int i = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE("step " + std::to_string(i++));
    auto& r = readers[s.file];
    if (!r) r = open(s.file);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(s.op == 's' ? seek(*r, s.a, s.b) : read(*r, static_cast<size_t>(s.b)), s.want);
  }
}

TEST_F(FileReaderTest, WholeFilesOfEveryShapeReadBackExactly) {
  for (size_t size : {size_t{0}, size_t{1}, kMiB, 2 * kMiB, 2 * kMiB + 1}) {
    SCOPED_TRACE(size);
    const Bytes data = pattern(size, static_cast<uint8_t>(size));
    MemorySource src(data);
    auto chunks = client_->uploader().chunkEncryptStore(ctx_, "f", src);
    ASSERT_TRUE(chunks.ok()) << chunks.error().Message();
    EXPECT_EQ(chunks->hashes.size(), (size + kMiB - 1) / kMiB);  // no empty last chunk
    EXPECT_EQ(chunks->bytes, static_cast<int64_t>(size));
    ASSERT_TRUE(client_->manifests().Save({"f", chunks->bytes, 1, chunks->hashes}));

    BytesSink sink;
    ASSERT_TRUE(client_->FetchToWriter(ctx_, "f", sink));
    EXPECT_TRUE(sink.bytes == data);

    auto r = open("f");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Size(), static_cast<int64_t>(size));
    Bytes got, piece;
    for (;;) {
      std::string s = read(*r, 300000, &piece);
      if (s == "EOF") break;
      ASSERT_EQ(s.rfind("n=", 0), 0u) << s;
      got.insert(got.end(), piece.begin(), piece.end());
    }
    EXPECT_TRUE(got == data);
  }
  // With no provider anywhere, every chunk's replication failed, logged only.
  EXPECT_TRUE(log_.HasPrefix("client: push chunk "));
}

TEST_F(FileReaderTest, ManifestsThatDoNotMatchTheirChunks) {
  storeFile("claims-more", pattern(kMiB + 100, 3), kMiB + 500);
  storeFile("claims-less", pattern(100, 4), 50);
  storeFile("past-last-chunk", pattern(kMiB, 5), 3 * kMiB);

  auto r = open("claims-more");
  EXPECT_EQ(seek(*r, kMiB + 50, 0), "pos=1048626");
  EXPECT_EQ(read(*r, 1000), "n=50");  // up to the chunk's real end
  EXPECT_EQ(read(*r, 1000), "chunk 1 holds 100 bytes, the manifest claims more");
  EXPECT_EQ(read(*r, 1000), "chunk 1 holds 100 bytes, the manifest claims more");

  r = open("claims-less");
  EXPECT_EQ(read(*r, 1000), "n=50");  // never past the size the reader reports
  EXPECT_EQ(read(*r, 1000), "EOF");

  r = open("past-last-chunk");
  EXPECT_EQ(seek(*r, 2 * kMiB + 7, 0), "pos=2097159");
  EXPECT_EQ(read(*r, 10), "EOF");  // no chunk there at all
}

TEST_F(FileReaderTest, ChunksThatCannotBeHadAreErrorsNamingTheChunk) {
  const std::string missing(64, 'e');
  auto foreign = crypto::Encrypt(Bytes(32, 99), Bytes(10, 1));
  ASSERT_TRUE(foreign.ok());
  const std::string foreignHash = crypto::ContentHash(*foreign);
  ASSERT_TRUE(cache_->Put(foreignHash, *foreign));
  ASSERT_TRUE(client_->manifests().Save({"m", 10, 1, {missing}}));
  ASSERT_TRUE(client_->manifests().Save({"k", 10, 1, {foreignHash}}));

  auto r = open("m");
  EXPECT_EQ(read(*r, 10),
            "chunk 0: chunk " + missing + " not found on any connected or discoverable peer");
  BytesSink sink;
  auto st = client_->FetchToWriter(ctx_, "m", sink);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "chunk " + missing + ": chunk " + missing +
                                      " not found on any connected or discoverable peer");

  r = open("k");
  EXPECT_EQ(read(*r, 10).rfind("decrypt chunk 0: ", 0), 0u);
  st = client_->FetchToWriter(ctx_, "k", sink);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message().rfind("decrypt chunk " + foreignHash + ": ", 0), 0u);

  auto none = client_->OpenFile(ctx_, "no-such-file");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message().rfind("load manifest for no-such-file: ", 0), 0u);
}

}  // namespace
}  // namespace lodestash::client::testing
