// The shared test helpers of src/util/testing: other tests rely on them to
// clean up and to wake on events, so their own faults must show here.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "util/testing/event_recorder.h"
#include "util/testing/eventually.h"
#include "util/testing/log_lines.h"
#include "util/testing/temp_dir.h"

namespace lodestash::util {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(TempDirTest, FreshPrivateDirectoryRemovedWithItsContents) {
  fs::path kept;
  {
    testing::TempDir a("helpers-"), b("helpers-");
    EXPECT_NE(a.path(), b.path());
    EXPECT_EQ(a.path().filename().string().rfind("helpers-", 0), 0u) << a.path();
    struct stat st{};
    ASSERT_EQ(::stat(a.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::is_empty(a.path()));

    testing::TempDir nested(a.path(), "inner-");
    EXPECT_EQ(nested.path().parent_path(), a.path());
    fs::create_directories(a.path() / "x" / "y");
    std::ofstream(a.path() / "x" / "y" / "f") << "data";
    kept = a.path();
  }
  EXPECT_FALSE(fs::exists(kept));

  // A base that cannot hold it fails loudly instead of leaving an empty path.
  try {
    testing::TempDir bad("/no/such/base", "p-");
    ADD_FAILURE() << "created " << bad.path();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("/no/such/base/p-XXXXXX"), std::string::npos) << e.what();
  }
}

TEST(EventRecorderTest, WaitForWakesOnPushesFromOtherThreads) {
  testing::EventRecorder<int> r;
  // Already true: no push needed.
  EXPECT_TRUE(r.WaitFor([](const std::vector<int>& v) { return v.empty(); }, 0s));
  // The limit is far beyond the test timeout: only a wake-up on push ends it.
  std::thread pusher([&] {
    for (int i = 0; i < 100; ++i) r.Push(i);
  });
  EXPECT_TRUE(r.WaitFor([](const std::vector<int>& v) { return v.size() == 100; }, 1h));
  pusher.join();
  std::vector<int> items = r.All();
  ASSERT_EQ(items.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(items[static_cast<size_t>(i)], i);
  // A state that never comes gives false once the limit has passed.
  EXPECT_FALSE(r.WaitFor([](const std::vector<int>& v) { return v.size() > 100; }, 20ms));
}

TEST(LogLinesTest, CountsLinesFromSeveralThreadsAndWaitsForAPrefix) {
  testing::LogLines log;
  Log sink = log.Log();
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([sink, t] {
      for (int i = 0; i < 50; ++i) sink("worker {}: step {}", t, i);
      sink.Line("done");
    });
  }
  ASSERT_TRUE(log.WaitFor([](const auto& lines) { return testing::LogLines::CountPrefixIn(lines, "done") == 4; }, 1h));
  for (auto& w : writers) w.join();
  EXPECT_EQ(log.Size(), 204u);
  EXPECT_EQ(log.Count("done"), 4u);
  EXPECT_EQ(log.CountPrefix("worker 2: "), 50u);
  EXPECT_TRUE(log.Has("worker 3: step 49"));
  EXPECT_FALSE(log.Has("worker 3: step"));  // whole lines only
  EXPECT_TRUE(log.HasPrefix("worker 3: step"));
  EXPECT_FALSE(log.HasPrefix("step"));

  testing::LogLines quiet;
  quiet.Log()("only line");
  EXPECT_TRUE(quiet.WaitFor(testing::AnyLineStartsWith("only"), 0s));
  EXPECT_FALSE(quiet.WaitFor(testing::AnyLineStartsWith("line"), 20ms));
  EXPECT_EQ(::testing::PrintToString(quiet), ::testing::PrintToString(std::vector<std::string>{"only line"}));
}

TEST(EventuallyTest, PollsUntilTheConditionHoldsOrTheLimitPasses) {
  int calls = 0;
  EXPECT_TRUE(testing::Eventually([&] { return ++calls == 3; }, 1h));
  EXPECT_EQ(calls, 3);
  calls = 0;
  EXPECT_FALSE(testing::Eventually([&] { return ++calls < 0; }, 30ms));
  EXPECT_GE(calls, 2);  // checked at the start and again after sleeping past the limit
}

}  // namespace
}  // namespace lodestash::util
