// TempDir: a fresh, empty directory for one test, removed with everything in
// it when the object goes away.
//
//   TempDir tmp;                       // <TEST_TMPDIR or /tmp>/lodestash-XXXXXX
//   TempDir fast("/dev/shm", "ledger-");
//   auto store = BlockStore::Open(tmp.path() / "blocks", ...);
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace lodestash::util::testing {

// Creates the directory (mode 0700, through mkdtemp) in the constructor. A
// directory that cannot be made throws std::runtime_error naming the path and
// the reason, which gtest reports as a failure of the running test (in a
// fixture member as well), so a test never runs on a missing folder. Removal
// errors are ignored. Not copyable; not for use from several threads while
// it is being destroyed.
class TempDir {
 public:
  // <gtest's temporary folder>/<prefix>XXXXXX: TEST_TMPDIR when set, else
  // /tmp. The prefix tells leftovers of different tests apart.
  explicit TempDir(std::string_view prefix = "lodestash-")
      : TempDir(::testing::TempDir(), prefix) {}
  // <base>/<prefix>XXXXXX, e.g. on a tmpfs for tests heavy on fsync.
  TempDir(const std::filesystem::path& base, std::string_view prefix) {
    const std::string tmpl = (base / (std::string(prefix) + "XXXXXX")).string();
    std::string name = tmpl;  // mkdtemp fills in the X's, even when it fails
    if (::mkdtemp(name.data()) == nullptr) {
      throw std::runtime_error("mkdtemp " + tmpl + ": " + std::strerror(errno));
    }
    path_ = name;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory; valid (and existing, unless the test removed it) for the
  // life of the object.
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace lodestash::util::testing
