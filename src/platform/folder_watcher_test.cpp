#include "platform/folder_watcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <thread>

#include "util/testing/temp_dir.h"
#include "util/testing/wait_limit.h"

namespace lodestash::platform {
namespace {

namespace fs = std::filesystem;
using util::testing::kWaitLimit;
using util::testing::TempDir;

void WriteFile(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

class FolderWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = FolderWatcher::Create();
    ASSERT_TRUE(w.ok()) << w.error().Message();
    watcher_ = std::move(*w);
    ASSERT_TRUE(watcher_->Add(tmp_.path()).ok());
  }

  // Reads events until one on `path` carries all of `ops`; fails the test
  // when the wait limit passes first. Returns the events read on the way.
  std::vector<WatchEvent> WaitFor(const fs::path& path, uint32_t ops) {
    auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), kWaitLimit);
    std::vector<WatchEvent> seen;
    for (;;) {
      auto n = watcher_->Next(ctx);
      if (!n.ok()) {
        ADD_FAILURE() << "no event " << ops << " on " << path << ": " << n.error().Message();
        return seen;
      }
      if (auto* err = std::get_if<util::Error>(&*n)) {
        ADD_FAILURE() << "watcher error: " << err->Message();
        continue;
      }
      auto ev = std::get<WatchEvent>(*n);
      seen.push_back(ev);
      if (ev.path == path && (ev.ops & ops) == ops) return seen;
    }
  }

  TempDir tmp_;
  std::unique_ptr<FolderWatcher> watcher_;
};

TEST_F(FolderWatcherTest, ReportsEachKindOfChange) {
  const fs::path a = tmp_.path() / "a.txt", b = tmp_.path() / "b.txt";
  struct Case {
    const char* what;
    std::function<void()> act;
    fs::path path;
    uint32_t ops;
  };
  const Case cases[] = {
      {"create", [&] { WriteFile(a, "one"); }, a, kWatchCreate},
      {"write", [&] { std::ofstream(a, std::ios::app) << "two"; }, a, kWatchWrite},
      {"chmod", [&] { fs::permissions(a, fs::perms::owner_read); }, a, kWatchChmod},
      {"rename away", [&] { fs::rename(a, b); }, a, kWatchRename},
      {"rename in", [&] { fs::rename(b, a); }, a, kWatchCreate | kWatchRename},
      {"remove", [&] { fs::remove(a); }, a, kWatchRemove},
      {"new folder", [&] { fs::create_directory(tmp_.path() / "sub"); }, tmp_.path() / "sub",
       kWatchCreate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.act();
    WaitFor(c.path, c.ops);
  }
}

TEST_F(FolderWatcherTest, SubFoldersAreWatchedOnlyWhenAdded) {
  const fs::path sub = tmp_.path() / "sub";
  fs::create_directory(sub);
  WaitFor(sub, kWatchCreate);

  // Events arrive in order: nothing from inside `sub` may come before the marker.
  WriteFile(sub / "inner.txt", "x");
  WriteFile(tmp_.path() / "marker", "x");
  for (const auto& ev : WaitFor(tmp_.path() / "marker", kWatchCreate)) {
    EXPECT_NE(ev.path.parent_path(), sub) << ev.path;
  }

  ASSERT_TRUE(watcher_->Add(sub).ok());
  WriteFile(sub / "inner.txt", "y");
  WaitFor(sub / "inner.txt", kWatchWrite);
}

TEST_F(FolderWatcherTest, ContextEndAndCloseEndAWait) {
  // An ended context returns its error and leaves the watcher usable.
  auto [ctx, cancel] = util::WithCancel(util::Context::Background());
  cancel();
  auto n = watcher_->Next(ctx);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(util::Is(n.error(), util::ErrCanceled));
  WriteFile(tmp_.path() / "after", "x");
  WaitFor(tmp_.path() / "after", kWatchCreate);

  // Close from another thread wakes a waiting Next (on a watcher with no
  // events queued); the stream has ended.
  auto fresh = FolderWatcher::Create();
  ASSERT_TRUE(fresh.ok());
  auto& idle = *fresh;
  auto [waitCtx, stop] = util::WithTimeout(util::Context::Background(), kWaitLimit);
  std::thread closer([&] { idle->Close(); });
  auto closed = idle->Next(waitCtx);
  closer.join();
  ASSERT_FALSE(closed.ok());
  EXPECT_TRUE(util::Is(closed.error(), ErrWatcherClosed));
  EXPECT_FALSE(idle->Add(tmp_.path()).ok());
}

TEST_F(FolderWatcherTest, AddRefusesWhatIsNotAFolder) {
  WriteFile(tmp_.path() / "file", "x");
  EXPECT_FALSE(watcher_->Add(tmp_.path() / "file").ok());
  EXPECT_FALSE(watcher_->Add(tmp_.path() / "missing").ok());
}

// When the kernel drops events the watcher says so, so a consumer can rescan
// instead of silently missing a change.
TEST_F(FolderWatcherTest, QueueOverflowIsReported) {
  std::ifstream limitFile("/proc/sys/fs/inotify/max_queued_events");
  size_t limit = 0;
  if (!(limitFile >> limit) || limit > 100000) GTEST_SKIP() << "queue limit " << limit;
  // Every new file gives a create and a close-after-write event.
  for (size_t i = 0; i < limit / 2 + 16; ++i) {
    WriteFile(tmp_.path() / std::to_string(i), "");
  }
  WaitFor(fs::path(), kWatchOverflow);
}

}  // namespace
}  // namespace lodestash::platform
