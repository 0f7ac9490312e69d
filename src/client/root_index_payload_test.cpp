// The root index payload: the manifest list as JSON, null for an empty
// space, and what recovery does with payloads that are not such a list.
#include "client/root_index_payload.h"

#include <gtest/gtest.h>

namespace lodestash::client {
namespace {

TEST(RootIndexPayloadTest, EncodesTheListInOrderAndReadsItBack) {
  EXPECT_EQ(EncodeRootIndexPayload({}), "null");
  auto empty = DecodeRootIndexPayload("null");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  std::vector<ManifestPtr> list{
      std::make_shared<FileManifest>(FileManifest{"b/<x>&.txt", 3, 1700000000, {"aa", "bb"}}),
      std::make_shared<FileManifest>(FileManifest{"a\nline", 0, -5, {}}),
  };
  const std::string text = EncodeRootIndexPayload(list);
  EXPECT_EQ(text,
            "[{\"path\":\"b/\\u003cx\\u003e\\u0026.txt\",\"size\":3,\"mod_time\":1700000000,"
            "\"chunk_hashes\":[\"aa\",\"bb\"]},"
            "{\"path\":\"a\\nline\",\"size\":0,\"mod_time\":-5,\"chunk_hashes\":null}]");
  auto back = DecodeRootIndexPayload(text);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0], *list[0]);
  EXPECT_EQ((*back)[1], *list[1]);
}

TEST(RootIndexPayloadTest, AnythingButAListOfManifestsIsAnError) {
  for (const char* bad : {"", "not json", "{\"path\":\"a\"}", "42", "[1]", "[{\"path\":7}]",
                          "[{\"chunk_hashes\":\"x\"}]"}) {
    EXPECT_FALSE(DecodeRootIndexPayload(bad).ok()) << bad;
  }
  // Members the reader does not know are ignored.
  auto ok = DecodeRootIndexPayload("[{\"path\":\"a\",\"size\":1,\"extra\":true}]");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok)[0].Path, "a");
}

}  // namespace
}  // namespace lodestash::client
