// release-sign: makes the release signing key and signs release archives.
//
//   release-sign keygen <key file>        writes a new private key (0600,
//                                         never over an existing file)
//   release-sign sign <key file> <zip>    writes <zip>.sig (128 hex characters)
//
// Both print the public key in hex, the value for the build setting
// LODESTASH_RELEASE_PUBKEYS. The key file holds the 64-byte private key in
// hex; keep it off the build machines.
#include <cstdio>
#include <string>
#include <string_view>

#include "crypto/ed25519.h"
#include "util/atomic_file.h"
#include "util/hex.h"

namespace {

using namespace lodestash;

constexpr size_t kMaxArchiveBytes = size_t{4} << 30;

int fail(const std::string& msg) {
  std::fprintf(stderr, "release-sign: %s\n", msg.c_str());
  return 1;
}

int usage() {
  std::fprintf(
      stderr,
      "usage:\n  release-sign keygen <key file>\n  release-sign sign <key file> <archive>\n");
  return 2;
}

int keygen(const std::string& keyFile) {
  auto key = crypto::NewSigningKey();
  if (!key) return fail("generate key: " + key.error().Message());
  std::string text = util::HexEncode(*key) + "\n";
  auto st = util::CreateFileAtomic(keyFile, AsBytes(text), 0600);
  if (!st) return fail("write key: " + st.error().Message());
  std::printf("%s\n", util::HexEncode(crypto::PublicKeyOf(*key)).c_str());
  return 0;
}

int sign(const std::string& keyFile, const std::string& archive) {
  auto text = util::ReadFile(keyFile, 1024);
  if (!text) return fail("read key: " + text.error().Message());
  std::string_view hex = *text;
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.remove_suffix(1);
  auto key = util::HexDecode(hex);
  if (!key || !crypto::IsValidSigningKey(*key))
    return fail("read key: " + keyFile + " is not a signing key");
  auto data = util::ReadFile(archive, kMaxArchiveBytes);
  if (!data) return fail("read archive: " + data.error().Message());
  Bytes sig = crypto::Sign(*key, AsBytes(*data));
  if (sig.empty()) return fail("sign: failed");
  std::string out = util::HexEncode(sig) + "\n";
  auto st = util::WriteFileAtomic(archive + ".sig", out, 0644);
  if (!st) return fail("write signature: " + st.error().Message());
  std::printf("%s\n", util::HexEncode(crypto::PublicKeyOf(*key)).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "keygen") return keygen(argv[2]);
  if (argc == 4 && std::string_view(argv[1]) == "sign") return sign(argv[2], argv[3]);
  return usage();
}
