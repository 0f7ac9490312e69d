// The sync folder on a real loopback network: Run's initial sync, the
// watcher with its quiet time, the rule that leaves unchanged files alone,
// files refused by admission that are synced once the network can take them,
// and names and files that cannot be synced.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "client_net_fixture.h"
#include "util/testing/eventually.h"

namespace lodestash::client::testing {
namespace {

class ClientSyncTest : public ClientNetTest {
 protected:
  void TearDown() override {
    stopRun();
    ClientNetTest::TearDown();
  }

  static Tuning quiet() {
    Tuning t;
    t.candidateCheckRetryDelay = 1ms;
    t.retryInterval = std::chrono::hours(1);
    t.probeInterval = std::chrono::hours(1);
    return t;
  }

  Client& syncClient(Tuning t, int replicas = 2) {
    client_.reset();
    auto c = net_->NewClient(replicas, t, log_.Log(), true, nullptr, sync_);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    if (c.ok()) client_ = std::move(*c);
    return *client_;
  }

  void startRun() {
    auto [ctx, cancel] = util::WithCancel(util::Context::Background());
    cancelRun_ = cancel;
    runner_ = std::thread([this, ctx = ctx] {
      auto st = client_->Run(ctx);
      if (!st) log_.Push("test: Run returned " + st.error().Message());
    });
  }
  void stopRun() {
    if (cancelRun_) cancelRun_();
    if (runner_.joinable()) runner_.join();
  }

  void write(const std::string& rel, std::string_view content, bool append = false) {
    fs::create_directories((sync_ / rel).parent_path());
    std::ofstream f(sync_ / rel, append ? std::ios::app | std::ios::binary : std::ios::binary);
    f << content;
  }
  // Waits until at least n lines start with prefix.
  ::testing::AssertionResult waitLines(const std::string& prefix, size_t n = 1) {
    if (log_.WaitFor(
            [&](const LogLines::Lines& l) { return LogLines::CountPrefixIn(l, prefix) >= n; })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no " << n << " line(s) " << prefix << " in\n"
                                         << allLines();
  }
  std::string allLines() {
    std::string all;
    for (const auto& l : log_.All()) all += "  " + l + "\n";
    return all;
  }
  std::string content(const std::string& rel) {
    std::ifstream f(sync_ / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::string fetched(const std::string& rel) {
    auto b = fetch(rel);
    return b ? std::string(AsString(*b)) : "<" + b.error().Message() + ">";
  }

  const fs::path sync_ = tmp_.path() / "sync";
  util::CancelFunc cancelRun_;
  std::thread runner_;
};

TEST_F(ClientSyncTest, InitialSyncUploadsEveryFileAndLeavesUnchangedFilesToTopUps) {
  const Bytes big = Pattern(kMiB + 5, 3);
  write("a.txt", "hello");
  write("sub/b.bin", AsString(big));
  write("sub/deeper/c.txt", "");
  Client& c = syncClient(quiet());
  startRun();
  ASSERT_TRUE(waitLines("client: synced a.txt (1 chunks)"));
  ASSERT_TRUE(waitLines("client: synced sub/b.bin (2 chunks)"));
  ASSERT_TRUE(waitLines("client: synced sub/deeper/c.txt (0 chunks)"));
  for (const char* rel : {"a.txt", "sub/b.bin", "sub/deeper/c.txt"}) {
    auto man = c.manifests().Load(rel);
    ASSERT_TRUE(man.ok()) << rel;
    struct stat st {};
    ASSERT_EQ(::stat((sync_ / rel).c_str(), &st), 0);
    EXPECT_EQ(man->Size, st.st_size) << rel;
    EXPECT_EQ(man->ModTime, st.st_mtim.tv_sec) << rel;
    EXPECT_EQ(fetched(rel), content(rel)) << rel;
    EXPECT_TRUE(c.statusBoard().fileStatus(*man).FullyReplicated) << rel;
  }

  // The next walk finds a.txt as it was: a top-up check, no upload, and no
  // chunk moves except those of the new file. A file whose manifest no
  // longer decrypts counts as new.
  ASSERT_TRUE(
      util::WriteFileAtomic(c.manifests().PathFor("sub/deeper/c.txt"), std::string_view("damaged"))
          .ok());
  const size_t stored = log_.CountPrefix("client: stored chunk ");
  write("s1.txt", "x");
  ASSERT_TRUE(waitLines("client: synced s1.txt"));
  ASSERT_TRUE(waitLines("client: synced sub/deeper/c.txt", 2));
  EXPECT_TRUE(c.manifests().Load("sub/deeper/c.txt").ok());
  EXPECT_EQ(log_.CountPrefix("client: synced a.txt"), 1u);
  EXPECT_EQ(log_.CountPrefix("DEBUG ensureManifestReplicated: path=\"a.txt\" chunks="), 1u)
      << allLines();
  EXPECT_EQ(log_.CountPrefix("client: stored chunk "), stored + 3);
}

TEST_F(ClientSyncTest, TouchedFilesNewFoldersAndRemovalsAtTheNextSync) {
  write("a.txt", "same content");
  write("gone.txt", "to be removed");
  Client& c = syncClient(quiet());
  startRun();
  ASSERT_TRUE(waitLines("client: synced a.txt"));
  ASSERT_TRUE(waitLines("client: synced gone.txt"));
  auto before = c.manifests().Load("a.txt");
  auto goneMan = c.manifests().Load("gone.txt");
  ASSERT_TRUE(before.ok() && goneMan.ok());

  // A new modification time with the same bytes; a folder made after the
  // watch began (its own changes are not watched); a removal.
  struct timespec times[2] = {{0, UTIME_OMIT}, {before->ModTime + 100, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (sync_ / "a.txt").c_str(), times, 0), 0);
  write("new/x.txt", "in a new folder");
  ASSERT_TRUE(fs::remove(sync_ / "gone.txt"));
  write("s2.txt", "sentinel");

  ASSERT_TRUE(waitLines("client: synced s2.txt"));
  ASSERT_TRUE(waitLines("client: synced new/x.txt"));
  ASSERT_TRUE(waitLines("client: synced a.txt", 2));
  auto after = c.manifests().Load("a.txt");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->ModTime, before->ModTime + 100);
  EXPECT_NE(after->ChunkHashes, before->ChunkHashes);  // uploaded again as new chunks
  EXPECT_EQ(fetched("a.txt"), "same content");

  // The removed file keeps its manifest and its chunks.
  auto still = c.manifests().Load("gone.txt");
  ASSERT_TRUE(still.ok());
  EXPECT_EQ(*still, *goneMan);
  for (ProviderBox* p : net_->Providers()) EXPECT_TRUE(p->store->Has(goneMan->ChunkHashes[0]));
}

TEST_F(ClientSyncTest, ABurstOfWritesGivesOneSync) {
  Tuning t = quiet();
  t.syncDebounce = 1s;  // a burst written at full speed stays well inside it
  fs::create_directories(sync_);
  syncClient(t);
  startRun();
  ASSERT_TRUE(waitLines("DEBUG syncAll: walk"));  // the initial sync of the empty folder
  for (int i = 0; i < 5; ++i) write("burst.txt", "line " + std::to_string(i) + "\n", true);
  ASSERT_TRUE(waitLines("client: synced burst.txt"));
  write("sentinel.txt", "after the burst");
  ASSERT_TRUE(waitLines("client: synced sentinel.txt"));
  // The burst may land in the initial walk when that walk is slow, so the
  // walks are at most three: one start, one burst, one sentinel.
  EXPECT_LE(log_.CountPrefix("DEBUG syncAll: walk"), 3u) << allLines();
  // A read that met the burst half written is followed by one more, which
  // reads it whole.
  EXPECT_EQ(log_.CountPrefix("client: synced burst.txt"),
            1u + log_.CountPrefix("client: burst.txt changed while being read"))
      << allLines();
  EXPECT_EQ(fetched("burst.txt"), content("burst.txt"));
}

TEST_F(ClientSyncTest, RefusedFilesWaitAsPendingAndSyncOnceTheNetworkCanTakeThem) {
  NetOptions o;
  o.peers = 1;
  startNet(std::move(o));
  write("wait.txt", "needs two peers");
  write("wait2.txt", "me too");
  Tuning t = quiet();
  t.retryInterval = 100ms;
  Client& c = syncClient(t, 2);
  startRun();
  ASSERT_TRUE(waitLines("client: sync wait.txt failed: insufficient network capacity"));
  ASSERT_TRUE(waitLines("client: sync wait2.txt failed: insufficient network capacity"));
  auto pending = c.SyncPending();
  EXPECT_EQ(pending.count("wait.txt"), 1u);
  EXPECT_EQ(pending.count("wait2.txt"), 1u);
  auto statuses = c.Statuses();
  ASSERT_TRUE(statuses.ok());
  ASSERT_EQ(statuses->size(), 2u);
  FileStatus want;
  want.Path = "wait.txt";
  want.PendingOp = "uploading";
  want.PendingTotalChunks = 1;
  EXPECT_EQ(EncodeFileStatus((*statuses)[0]), EncodeFileStatus(want));

  // A second peer joins: a later retry tick syncs both without any change
  // in the folder.
  auto extra = StartProvider(40, tmp_.path() / "extra", true, -1);
  ASSERT_TRUE(extra.ok()) << extra.error().Message();
  ASSERT_TRUE(ConnectHosts(*net_->clientHost, *extra->host).ok());
  ASSERT_TRUE(waitLines("client: synced wait.txt"));
  ASSERT_TRUE(waitLines("client: synced wait2.txt"));
  EXPECT_TRUE(c.SyncPending().empty());
  EXPECT_EQ(fetched("wait.txt"), "needs two peers");
  stopRun();
  client_.reset();  // before the extra provider goes
}

// Folders nested deeper than a path can name: no walk or watch can open the
// innermost ones, for root as for anyone (as a permission-less folder is for
// an ordinary user). Made and removed through descriptors, since their own
// paths are too long for the usual calls.
class deepFolders {
 public:
  deepFolders(const fs::path& parent, const std::string& name) : parent_(parent), name_(name) {
    int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY);
    std::string component = name;
    for (int i = 0; i < kLevels && fd >= 0; ++i) {
      ::mkdirat(fd, component.c_str(), 0700);
      int next = ::openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY);
      ::close(fd);
      fd = next;
      component = std::string(250, 'd');
    }
    if (fd >= 0) {
      int f = ::openat(fd, "x.txt", O_WRONLY | O_CREAT, 0600);
      if (f >= 0) ::close(f);
      ::close(fd);
    }
  }
  ~deepFolders() { remove(); }
  void remove() {
    int fd = ::open(parent_.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return;
    removeAt(fd, name_);
    ::close(fd);
  }

 private:
  static constexpr int kLevels = 20;  // 20 x 251 bytes: past PATH_MAX
  static void removeAt(int dirfd, const std::string& name) {
    if (::unlinkat(dirfd, name.c_str(), 0) == 0) return;
    int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) return;
    if (DIR* d = ::fdopendir(::dup(fd))) {
      std::vector<std::string> names;
      while (struct dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
      }
      ::closedir(d);
      for (const auto& n : names) removeAt(fd, n);
    }
    ::close(fd);
    ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR);
  }
  fs::path parent_;
  std::string name_;
};

TEST_F(ClientSyncTest, AFolderThatCannotBeReadIsPassedOverAndTriedAgain) {
  write("b.txt", "beside");
  write("sub/d.txt", "after it in the walk");
  deepFolders deep(sync_, "c_deep");
  Tuning t = quiet();
  t.retryInterval = 50ms;
  Client& c = syncClient(t);
  startRun();
  ASSERT_TRUE(waitLines("client: synced b.txt"));
  ASSERT_TRUE(waitLines("client: synced sub/d.txt"));
  ASSERT_TRUE(waitLines("client: sync folder: passing over c_deep/"));
  EXPECT_FALSE(log_.HasPrefix("test: Run returned")) << allLines();
  EXPECT_EQ(c.SkippedFolders().size(), 1u);
  EXPECT_EQ(log_.CountPrefix("client: sync folder: passing over "), 1u);  // once, not per walk

  // Once the folder is gone, a retry tick's walk clears it, and syncing goes
  // on: a folder made now is watched, so a file written into it later syncs.
  deep.remove();
  ASSERT_TRUE(waitLines("client: sync folder: c_deep/"));
  EXPECT_TRUE(util::testing::Eventually([&] { return c.SkippedFolders().empty(); }));
  // The walk after the new folder appeared has passed it once it reaches
  // sub/d.txt; no retry asks for walks any more, so only the watch can
  // bring e.txt.
  const std::string walkedSub = "DEBUG ensureManifestReplicated: path=\"sub/d.txt\"";
  const size_t walks = log_.CountPrefix(walkedSub);
  fs::create_directories(sync_ / "later");
  ASSERT_TRUE(waitLines(walkedSub, walks + 1));
  write("later/e.txt", "in a new folder");
  ASSERT_TRUE(waitLines("client: synced later/e.txt"));
  EXPECT_FALSE(log_.HasPrefix("test: Run returned")) << allLines();
}

TEST_F(ClientSyncTest, NamesAndFilesThatCannotBeSyncedAreLoggedAndSkipped) {
  write("ok.txt", "fine");
  write("new\nline.txt", "a newline in the name");
  write("bad\xff.txt", "not UTF-8");
  ASSERT_EQ(::symlink("loop", (sync_ / "loop").c_str()), 0);
  write("sub/f.txt", "inside");
  ASSERT_EQ(::symlink("..", (sync_ / "sub" / "up").c_str()), 0);
  ASSERT_EQ(::mkfifo((sync_ / "pipe").c_str(), 0600), 0);
  // A file that reads more bytes than its size says: it grows while read.
  ASSERT_EQ(::symlink("/proc/self/status", (sync_ / "proc").c_str()), 0);
  Client& c = syncClient(quiet());

  Deadline d(120s);
  ASSERT_TRUE(c.upkeep().syncAll(d).ok());
  EXPECT_TRUE(log_.HasPrefix("client: sync bad\xff.txt failed: file name is not valid UTF-8"));
  EXPECT_TRUE(log_.HasPrefix("client: sync loop failed: stat "));
  EXPECT_TRUE(log_.Has("client: sync sub/up failed: not a regular file"));
  EXPECT_TRUE(log_.Has("client: sync pipe failed: not a regular file"));
  EXPECT_TRUE(log_.HasPrefix("client: proc changed while being read; synced "));

  auto list = c.ListManifests();
  ASSERT_TRUE(list.ok());
  std::set<std::string> paths;
  for (const auto& m : *list) paths.insert(m.Path);
  EXPECT_EQ(paths, (std::set<std::string>{"new\nline.txt", "ok.txt", "proc", "sub/f.txt"}));
  EXPECT_EQ(fetched("new\nline.txt"), "a newline in the name");
  // The manifest of the growing file agrees with its chunks, and the file
  // is due for another sync.
  auto proc = c.manifests().Load("proc");
  ASSERT_TRUE(proc.ok());
  EXPECT_GT(proc->Size, 0);
  EXPECT_EQ(static_cast<int64_t>(fetched("proc").size()), proc->Size);
  EXPECT_EQ(c.SyncPending().count("proc"), 1u);

  // The pending file then gets a write of the same size that leaves it the
  // very second its manifest names: it is read again all the same.
  fs::remove(sync_ / "proc");
  const std::string fresh(static_cast<size_t>(proc->Size), 'z');
  write("proc", fresh);
  struct timespec times[2] = {{proc->ModTime, 0}, {proc->ModTime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (sync_ / "proc").c_str(), times, 0), 0);
  ASSERT_TRUE(c.upkeep().syncAll(d).ok());
  EXPECT_EQ(fetched("proc"), fresh);
  EXPECT_EQ(c.SyncPending().count("proc"), 0u);
}

}  // namespace
}  // namespace lodestash::client::testing
