// The owner table: claims and removals survive restarts through the journal,
// the owner file stays the plain table, compaction folds the journal in, and
// a process killed at any moment leaves every acknowledged change readable.
#include "provider/owner_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "util/atomic_file.h"
#include "util/json.h"
#include "util/testing/temp_dir.h"
#include "util/testing/killed_child.h"

namespace lodestash::provider {
namespace {

namespace fs = std::filesystem;
using util::testing::TempDir;
using Table = std::map<std::string, std::string>;

std::string Hash(int i) { return fmt::format("{:064x}", i); }

std::unique_ptr<ownerStore> MustOpen(const fs::path& path, size_t minCompact = 1024) {
  auto s = ownerStore::Open(path, {}, false, minCompact);
  EXPECT_TRUE(s.ok()) << s.error().Message();
  return s.ok() ? std::move(*s) : nullptr;
}

Table MustLoad(const fs::path& path) {
  auto t = loadOwners(path);
  EXPECT_TRUE(t.ok()) << t.error().Message();
  return t.ok() ? *t : Table{};
}

std::string FileText(const fs::path& p) {
  auto r = util::ReadFile(p);
  return r ? *r : "<missing>";
}

TEST(OwnerStore, TheFirstClaimHoldsAndChangesSurviveARestart) {
  TempDir dir;
  fs::path path = dir.path() / "provided.owners.json";
  {
    auto s = MustOpen(path);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(FileText(path), "{}");
    EXPECT_EQ(*s->claim(Hash(1), "peerA"), "peerA");
    EXPECT_EQ(*s->claim(Hash(1), "peerB"), "peerA");  // a later store takes nothing
    EXPECT_EQ(*s->claim(Hash(2), "peerB"), "peerB");
    EXPECT_EQ(*s->claim(Hash(3), "peerA"), "peerA");
    ASSERT_TRUE(s->del(Hash(3)).ok());
    ASSERT_TRUE(s->del(Hash(9)).ok());  // not held: nothing to do
    EXPECT_EQ(s->get(Hash(1)), "peerA");
    EXPECT_EQ(s->get(Hash(3)), std::nullopt);
    // Changes went to the journal; the owner file was not rewritten.
    EXPECT_EQ(FileText(path), "{}");
  }
  EXPECT_EQ(MustLoad(path), (Table{{Hash(1), "peerA"}, {Hash(2), "peerB"}}));

  // Opening folds the journal into the owner file, readable as a plain table.
  auto s = MustOpen(path);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(FileText(path), "{\"" + Hash(1) + "\":\"peerA\",\"" + Hash(2) + "\":\"peerB\"}");
  EXPECT_EQ(*s->claim(Hash(2), "peerC"), "peerB");
}

TEST(OwnerStore, TheBackgroundCompactionRewritesTheOwnerFile) {
  TempDir dir;
  fs::path path = dir.path() / "provided.owners.json";
  auto s = MustOpen(path, /*minCompact=*/8);
  ASSERT_NE(s, nullptr);
  Table want;
  // Changes go on until two compactions have finished (each begins once the
  // journal outgrows the table, and runs beside the changes).
  int i = 0;
  for (; i < 20000 && (i < 100 || s->compactions() < 2); ++i) {
    ASSERT_TRUE(s->claim(Hash(i), "peer" + std::to_string(i % 3)).ok());
    want[Hash(i)] = "peer" + std::to_string(i % 3);
    if (i % 4 == 3) {
      ASSERT_TRUE(s->del(Hash(i - 1)).ok());
      want.erase(Hash(i - 1));
    }
  }
  ASSERT_GE(s->compactions(), 2u) << "after " << i << " changes";
  // The owner file alone now holds a recent table (a subset of the folds).
  auto fileOnly = util::ReadFile(path);
  ASSERT_TRUE(fileOnly.ok());
  EXPECT_GT(fileOnly->size(), 2u);
  EXPECT_EQ(MustLoad(path), want);
  s.reset();
  EXPECT_EQ(MustLoad(path), want);
}

// The files a crash can leave, and what loads from each mix: a journal line
// cut short, a journal older than the table it was folded into, journals of
// several generations.
TEST(OwnerStore, LoadFoldsWhateverACrashLeft) {
  const std::string set1 = "{\"set\":\"" + Hash(1) + "\",\"owner\":\"A\"}\n";
  const std::string set2 = "{\"set\":\"" + Hash(2) + "\",\"owner\":\"B\"}\n";
  const std::string del1 = "{\"del\":\"" + Hash(1) + "\"}\n";
  const std::string table1 = "{\"" + Hash(1) + "\":\"A\"}";
  struct Case {
    const char* name;
    std::string table;                                  // "" = no table file
    std::vector<std::pair<int, std::string>> journals;  // generation, text
    Table want;
  };
  const Case cases[] = {
      {"journal only", "", {{1, set1 + set2}}, {{Hash(1), "A"}, {Hash(2), "B"}}},
      {"cut last line", "", {{1, set1 + set2.substr(0, 20)}}, {{Hash(1), "A"}}},
      {"cut line, then a newer journal",
       "",
       {{1, set1 + "{\"set\":"}, {2, set2}},
       {{Hash(1), "A"}, {Hash(2), "B"}}},
      {"journal already folded into the table",
       table1,
       {{1, set1}, {2, set2}},
       {{Hash(1), "A"}, {Hash(2), "B"}}},
      {"generations apply in order", "", {{2, del1}, {1, set1 + set2}}, {{Hash(2), "B"}}},
      {"generation 10 after 9", "", {{10, del1}, {9, set1}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path path = dir.path() / "p.owners.json";
    if (!c.table.empty()) ASSERT_TRUE(util::WriteFileAtomic(path, c.table).ok());
    for (const auto& [gen, text] : c.journals) {
      std::ofstream(path.string() + ".journal-" + std::to_string(gen)) << text;
    }
    EXPECT_EQ(MustLoad(path), c.want);
    // Opening writes the folded table and starts over with one empty journal.
    auto s = MustOpen(path);
    ASSERT_NE(s, nullptr);
    s.reset();
    Table fromFile;
    auto v = util::json::Parse(FileText(path));
    ASSERT_TRUE(v.ok());
    for (const auto& [k, owner] : v->items()) fromFile[k] = owner.get<std::string>();
    EXPECT_EQ(fromFile, c.want);
  }

  TempDir dir;
  fs::path path = dir.path() / "p.owners.json";
  ASSERT_TRUE(util::WriteFileAtomic(path, "[1,2").ok());
  EXPECT_FALSE(loadOwners(path).ok());
}

// A child claims owners on several threads, with compactions running all the
// time, and reports each acknowledged claim; it is killed at a random moment.
// Every acknowledged claim must load afterwards, and the owner file must
// parse on its own.
TEST(OwnerStore, EveryAcknowledgedClaimSurvivesAKill) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;  // a real file system: syncs really happen
    fs::path path = dir.path() / "provided.owners.json";
    const size_t killAfter = 100 + 150 * static_cast<size_t>(round);
    auto run = util::testing::RunKilledChild(
        [&](int fd) {
          auto s = ownerStore::Open(path, {}, false, /*minCompactLines=*/16);
          if (!s) _exit(2);
          std::vector<std::thread> threads;
          for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
              auto report = [&](const std::string& line) {
                if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
                  _exit(5);
                }
              };
              for (int i = 0;; ++i) {
                std::string h = Hash(t * 1000000 + i);
                if (!(*s)->claim(h, "peer" + std::to_string(t))) _exit(3);
                report("claimed " + h + "\n");
                if (i % 5 == 4) {
                  std::string prev = Hash(t * 1000000 + i - 1);
                  report("removing " + prev + "\n");  // from here on it may be gone
                  if (!(*s)->del(prev)) _exit(4);
                  report("removed " + prev + "\n");
                }
              }
            });
          }
          for (auto& th : threads) th.join();
          _exit(6);
        },
        killAfter);
    ASSERT_FALSE(run.stalled) << "the child stalled";
    ASSERT_TRUE(run.diedBySigkill) << run.status;

    // The owner file parses on its own, whatever moment the kill hit.
    auto table = util::ReadFile(path);
    ASSERT_TRUE(table.ok());
    EXPECT_TRUE(util::json::Parse(*table).ok()) << *table;
    Table loaded = MustLoad(path);
    // What the acknowledgements promise: each claim stays unless its removal
    // began, and each acknowledged removal holds.
    std::set<std::string> claimed, removing, removed;
    int checked = 0;
    for (const std::string& line : run.lines) {
      std::istringstream words(line);
      std::string what, h;
      if (!(words >> what >> h)) continue;
      if (what == "claimed") claimed.insert(h), ++checked;
      if (what == "removing") removing.insert(h);
      if (what == "removed") removed.insert(h);
    }
    for (const std::string& c : claimed) {
      if (removing.count(c)) continue;
      EXPECT_EQ(loaded.count(c), 1u) << "acknowledged claim of " << c << " was lost";
    }
    for (const std::string& r : removed) {
      EXPECT_EQ(loaded.count(r), 0u) << "acknowledged removal of " << r << " was lost";
    }
    EXPECT_GT(checked, 50);
  }
}

}  // namespace
}  // namespace lodestash::provider
