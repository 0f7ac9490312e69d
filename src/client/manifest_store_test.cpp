// Manifests on disk: their JSON, their encrypted files, the listing's order
// and skip rules, and a listing cache that follows every change of the files.
#include "client/manifest_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "crypto/cryptostore.h"
#include "util/atomic_file.h"
#include "util/testing/log_lines.h"
#include "util/testing/temp_dir.h"

namespace lodestash::client {
namespace {

using util::testing::LogLines;
using util::testing::TempDir;

const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

std::vector<std::string> paths(const std::vector<ManifestPtr>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m->Path);
  return out;
}

class ManifestStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path dir() const { return tmp_.path() / "manifests"; }
  void writeRaw(const std::string& name, std::string_view bytes) {
    std::filesystem::create_directories(dir());
    std::ofstream(dir() / name, std::ios::binary | std::ios::trunc) << bytes;
  }
  std::string sealed(std::string_view json, const Bytes& key) {
    auto blob = crypto::Encrypt(key, AsBytes(json));
    EXPECT_TRUE(blob.ok());
    return std::string(AsString(*blob));
  }

  TempDir tmp_{"manifests-"};
  LogLines log_;
  const Bytes key_ = Bytes(32, 1);
  manifestStore store_{tmp_.path() / "manifests", key_, log_.Log()};
};

TEST(ManifestJSON, MembersInOrderAndNullForNoChunks) {
  EXPECT_EQ(EncodeManifest({"a<&>", 3, 1700000000, {kHashA}}),
            "{\"path\":\"a\\u003c\\u0026\\u003e\",\"size\":3,\"mod_time\":1700000000,"
            "\"chunk_hashes\":[\"" +
                kHashA + "\"]}");
  EXPECT_EQ(EncodeManifest({"empty", 0, 5, {}}),
            "{\"path\":\"empty\",\"size\":0,\"mod_time\":5,\"chunk_hashes\":null}");
  auto back = DecodeManifest("{\"chunk_hashes\":null,\"path\":\"p\",\"extra\":1}");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, (FileManifest{"p", 0, 0, {}}));
  EXPECT_FALSE(DecodeManifest("[1,2]").ok());
  EXPECT_FALSE(DecodeManifest("{\"size\":\"big\"}").ok());
}

TEST_F(ManifestStoreTest, SavedFileIsEncryptedUnderThePathHashAndLoadsBack) {
  const FileManifest man{"docs/a.txt", 2097153, 1700000001, {kHashA, kHashB}};
  ASSERT_TRUE(store_.Save(man));  // makes the folder
  const auto file = dir() / (crypto::ContentHash(AsBytes("docs/a.txt")) + ".json");
  EXPECT_EQ(store_.PathFor("docs/a.txt"), file);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));
  auto raw = util::ReadFile(file);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->find("docs/a.txt"), std::string::npos);

  auto back = store_.Load("docs/a.txt");
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, man);

  auto missing = store_.Load("nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(util::IsErrno(missing.error(), ENOENT));

  manifestStore other(dir(), Bytes(32, 2), {});
  auto foreign = other.Load("docs/a.txt");
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().Message().rfind("decrypt manifest: ", 0), 0u)
      << foreign.error().Message();
}

TEST_F(ManifestStoreTest, ListingSkipsWhatIsNotAReadableManifest) {
  auto list = store_.List();
  ASSERT_TRUE(list.ok());  // no folder yet: empty, no error
  EXPECT_TRUE(list->empty());

  ASSERT_TRUE(store_.Save({"one", 1, 1, {kHashA}}));
  ASSERT_TRUE(store_.Save({"two", 2, 2, {kHashB}}));
  const std::string good = sealed(EncodeManifest({"tmp", 1, 1, {}}), key_);
  writeRaw("0000.json.tmp", good);                           // temporary: never read
  std::filesystem::create_directories(dir() / "0001.json");  // a folder
  writeRaw("0002.json", sealed(EncodeManifest({"alien", 1, 1, {}}), Bytes(32, 9)));  // other key
  writeRaw("0003.json", sealed("{broken", key_));                                    // broken JSON
  writeRaw("0004.json", "short");  // not even a blob

  list = store_.List();
  ASSERT_TRUE(list.ok()) << list.error().Message();
  // Ascending file names: the hashes of "one" and "two" decide their order.
  std::vector<std::string> want{"one", "two"};
  if (ManifestFileName("two") < ManifestFileName("one")) std::swap(want[0], want[1]);
  EXPECT_EQ(paths(*list), want);
  EXPECT_EQ(log_.CountPrefix("client: skip unreadable manifest 0002.json: decrypt manifest: "), 1u)
      << ::testing::PrintToString(log_.All());
  EXPECT_EQ(log_.CountPrefix("client: skip unreadable manifest 0004.json: decrypt manifest: "), 1u);
  EXPECT_EQ(log_.CountPrefix("client: skip unreadable manifest "), 2u);
}

// The listing keeps decrypted manifests between calls, yet every way a file
// can change shows at once: a save (new file renamed over), an in-place
// rewrite of the same size, a removal, a new file.
TEST_F(ManifestStoreTest, ListingFollowsEveryChangeOfTheFiles) {
  ASSERT_TRUE(store_.Save({"a", 1, 1, {kHashA}}));
  ASSERT_TRUE(store_.Save({"b", 2, 2, {kHashB}}));
  ASSERT_TRUE(store_.List().ok());
  EXPECT_EQ(store_.CachedForTest(), 2u);

  auto find = [&](const std::string& path) -> std::optional<FileManifest> {
    auto list = store_.List();
    EXPECT_TRUE(list.ok());
    for (const auto& m : *list) {
      if (m->Path == path) return *m;
    }
    return std::nullopt;
  };

  ASSERT_TRUE(store_.Save({"a", 10, 11, {kHashB}}));
  EXPECT_EQ(find("a"), (FileManifest{"a", 10, 11, {kHashB}}));

  // Same length, written into the same file: the path inside it changes.
  const std::string aFile = ManifestFileName("a");
  writeRaw(aFile, sealed(EncodeManifest({"c", 10, 11, {kHashB}}), key_));
  EXPECT_EQ(find("a"), std::nullopt);
  EXPECT_EQ(find("c"), (FileManifest{"c", 10, 11, {kHashB}}));

  ASSERT_TRUE(store_.Remove("b"));
  EXPECT_EQ(find("b"), std::nullopt);
  EXPECT_EQ(store_.CachedForTest(), 1u);

  ASSERT_TRUE(store_.Save({"d", 4, 4, {}}));
  EXPECT_EQ(find("d"), (FileManifest{"d", 4, 4, {}}));
}

}  // namespace
}  // namespace lodestash::client
