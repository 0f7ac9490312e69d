/*
 * Exercises the identity key file through LoadOrCreate on a real temporary directory, with the
 * encoder and decoder called directly where a single encoding matters. The tests cover first
 * creation and reloading, both accepted encodings, damaged contents, and paths that cannot be
 * read. A rule running through them is that whatever already sits at the key's path survives a
 * failed load.
 */
#include "crypto/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "crypto/ed25519.h"
#include "util/hex.h"
#include "util/testing/temp_dir.h"

namespace lodestash::crypto {
namespace {

namespace fs = std::filesystem;

class IdentityTest : public ::testing::Test {
 protected:
  static Bytes ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  static void WriteAll(const fs::path& p, ByteView b) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  // Keeps only the permission bits, so the result compares directly with values such as 0700.
  static mode_t Mode(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
  }

  // Must stay declared before root_, which is initialised from it.
  util::testing::TempDir tmp_{"identity-"};
  const fs::path root_ = tmp_.path();
};

TEST_F(IdentityTest, CreatesOnceThenLoadsTheSameKey) {
  // Neither "instances" nor "box1" exists yet, so the call has to create both levels, and the mode
  // checks below cover the parent too.
  fs::path dir = root_ / "instances" / "box1";
  auto first = LoadOrCreate(dir);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_TRUE(IsValidSigningKey(*first));

  fs::path file = dir / "identity.key";
  Bytes onDisk = ReadAll(file);
  // Fatal on mismatch, because the lines below take the first 4 bytes and step past them.
  ASSERT_EQ(onDisk.size(), 68u);
  EXPECT_EQ(util::HexEncode(ByteView(onDisk).first(4)), "08011240");
  EXPECT_EQ(Bytes(onDisk.begin() + 4, onDisk.end()), *first);
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(Mode(root_ / "instances"), 0700u);
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_FALSE(fs::exists(dir / "identity.key.tmp"));

  auto second = LoadOrCreate(dir);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(ReadAll(file), onDisk);
}

TEST_F(IdentityTest, LoadsTheLibp2pEncodingsOfOtherPrograms) {
  // The Ed25519 private key of libp2p's published peer-ID test vectors.
  const char* kVectorKey =
      "080112407e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d1ed1e8fae2c4a144b8"
      "be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";
  Bytes encoded = *util::HexDecode(kVectorKey);
  WriteAll(root_ / "identity.key", encoded);
  auto key = LoadOrCreate(root_);
  ASSERT_TRUE(key.ok()) << key.error().Message();
  EXPECT_EQ(*key, Bytes(encoded.begin() + 4, encoded.end()));
  EXPECT_EQ(MarshalPrivateKey(*key), encoded);

  // The older 96-byte form: seed || pub || pub.
  Bytes legacy = {0x08, 0x01, 0x12, 0x60};
  // Adds the 64 bytes of seed and public key, then the public key again: 4 + 64 + 32 = 100 bytes
  // in all.
  legacy.insert(legacy.end(), encoded.begin() + 4, encoded.end());
  legacy.insert(legacy.end(), encoded.end() - 32, encoded.end());
  auto fromLegacy = UnmarshalPrivateKey(legacy);
  ASSERT_TRUE(fromLegacy.ok()) << fromLegacy.error().Message();
  EXPECT_EQ(*fromLegacy, *key);
}

TEST_F(IdentityTest, DamagedFileFailsAndIsLeftUnchanged) {
  Bytes good = MarshalPrivateKey(*NewSigningKey());
  // 67 bytes with an intact prefix, so only the length gives it away.
  Bytes truncated(good.begin(), good.end() - 1);
  Bytes rsa = good;
  rsa[1] = 0x00;
  Bytes wrongPub = good;
  // One flipped bit in the public half leaves the framing valid; the check against the seed has to
  // catch it.
  wrongPub.back() ^= 1;
  Bytes legacyMismatch = {0x08, 0x01, 0x12, 0x60};
  legacyMismatch.insert(legacyMismatch.end(), good.begin() + 4, good.end());
  // The first 64 bytes after the prefix are a good key, so the rejection comes from comparing the
  // two public copies.
  legacyMismatch.insert(legacyMismatch.end(), 32, 0xaa);

  // The name doubles as the case's directory, so names must be unique. The last content is 1048576
  // bytes, far over the 4096-byte read limit.
  struct Case {
    const char* name;
    Bytes content;
  } cases[] = {{"empty", {}},
               {"truncated", truncated},
               {"another key type", rsa},
               {"public key not of the seed", wrongPub},
               {"96-byte form with two public keys", legacyMismatch},
               {"text", ToBytes("not a key at all\n")},
               {"large", Bytes(1 << 20, 0x08)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir = root_ / c.name;
    fs::create_directories(dir);
    WriteAll(dir / "identity.key", c.content);
    auto key = LoadOrCreate(dir);
    ASSERT_FALSE(key.ok());
    std::string msg = key.error().Message();
    // Content within the read limit reaches the decoder and fails there; larger content already
    // fails while being read. The rfind call with position 0 is a starts-with test.
    if (c.content.size() <= 4096) {
      EXPECT_EQ(msg.rfind("unmarshal identity key: ", 0), 0u) << msg;
    } else {
      EXPECT_EQ(msg.rfind("read identity key: ", 0), 0u) << msg;
    }
    EXPECT_EQ(ReadAll(dir / "identity.key"), c.content);
  }
}

TEST_F(IdentityTest, UnreadableLocationsAreReadErrors) {
  WriteAll(root_ / "plain", AsBytes("x"));
  fs::create_directories(root_ / "d" / "identity.key");
  // A file where the data directory (or a parent of it) should be, and a
  // directory named identity.key: none is "not found", so nothing is created.
  for (const fs::path& dir : {root_ / "plain", root_ / "plain" / "sub", root_ / "d"}) {
    SCOPED_TRACE(dir.string());
    auto key = LoadOrCreate(dir);
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().Message().rfind("read identity key: ", 0), 0u) << key.error().Message();
  }
  // The directory standing in for the key file must not have been replaced by a new key.
  EXPECT_TRUE(fs::is_directory(root_ / "d" / "identity.key"));
}

}  // namespace
}  // namespace lodestash::crypto
