#include "platform/platform.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <thread>

#include <fstream>
#include <sstream>

#include "util/testing/eventually.h"
#include "util/testing/temp_dir.h"

namespace lodestash::platform {
namespace {

TEST(Platform, ProcessLookup) {
  EXPECT_TRUE(ProcessExists(CurrentPid()));
  EXPECT_TRUE(ProcessExists(1));  // init: exists even when we may not signal it
  EXPECT_FALSE(ProcessExists(0));
  EXPECT_FALSE(ProcessExists(-5));
  EXPECT_FALSE(ProcessExists(int64_t{1} << 40));

  // A child that has exited and been reaped no longer exists.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(ProcessExists(child));
}

TEST(Platform, ExecutableAndFolders) {
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe.ok()) << exe.error().Message();
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(exe->filename(), "platform_tests");
  EXPECT_FALSE(std::filesystem::is_symlink(*exe));

  auto free = FreeDiskSpace(TempDir());
  ASSERT_TRUE(free.ok()) << free.error().Message();
  EXPECT_GT(*free, 0u);
  auto missing = FreeDiskSpace("/no/such/folder");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(util::IsErrno(missing.error(), ENOENT));
}

// Standard input switched to the terminal side of a pseudo-terminal.
class PtyStdin {
 public:
  PtyStdin() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master_, 0);
    EXPECT_EQ(::grantpt(master_), 0);
    EXPECT_EQ(::unlockpt(master_), 0);
    int slave = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    EXPECT_GE(slave, 0);
    saved_ = ::dup(STDIN_FILENO);
    ::dup2(slave, STDIN_FILENO);
    ::close(slave);
  }
  ~PtyStdin() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
    ::close(master_);
  }
  // Types `keys` once the reader has switched echo off (so that an echo seen
  // afterwards is the reader's fault), from a thread of its own. The terminal
  // announces no mode change, so its mode is polled. A reader that never
  // switches echo off fails the test; the keys are typed anyway so that the
  // reader returns.
  std::thread TypeWhenQuiet(std::string keys) {
    return std::thread([this, keys] {
      bool quiet = util::testing::Eventually([&] {
        struct termios t {};
        return ::tcgetattr(master_, &t) == 0 && !(t.c_lflag & ECHO);
      });
      EXPECT_TRUE(quiet) << "the reader never switched echo off";
      ::write(master_, keys.data(), keys.size());
    });
  }
  // What the terminal has shown so far (its echo of typed keys).
  std::string Shown() {
    std::string out;
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    char buf[256];
    ssize_t n;
    while ((n = ::read(master_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int master_ = -1, saved_ = -1;
};

TEST(Platform, ReadsAConsoleLineWithoutEcho) {
  PtyStdin pty;
  ASSERT_TRUE(StdinIsConsole());
  // A backspace removes the b; Enter sends a carriage return.
  std::thread typer = pty.TypeWhenQuiet("ab\bc d\r");
  auto line = ReadLineNoEcho();
  typer.join();
  ASSERT_TRUE(line.ok()) << line.error().Message();
  EXPECT_EQ(*line, "ac d");
  EXPECT_EQ(pty.Shown(), "") << "typed keys were echoed";
  struct termios after {};
  ASSERT_EQ(::tcgetattr(STDIN_FILENO, &after), 0);
  EXPECT_TRUE(after.c_lflag & ECHO) << "echo must be back on";
}

TEST(Platform, PipeIsNotAConsole) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  int saved = ::dup(STDIN_FILENO);
  ::dup2(p[0], STDIN_FILENO);
  EXPECT_FALSE(StdinIsConsole());
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ::close(p[0]);
  ::close(p[1]);
}

TEST(Platform, CommandLineAndEnvironment) {
  auto args = CommandLineArgs();
  ASSERT_TRUE(args.ok()) << args.error().Message();
  // The test runner's own arguments, without its name.
  for (const auto& a : *args) EXPECT_EQ(a.find("platform_tests"), std::string::npos) << a;
  ::setenv("LODESTASH_PLATFORM_TEST", "seen", 1);
  auto env = Environment();
  EXPECT_NE(std::find(env.begin(), env.end(), "LODESTASH_PLATFORM_TEST=seen"), env.end());
}

TEST(Platform, LocalAddressesIncludeLoopback) {
  auto addrs = LocalAddresses();
  EXPECT_NE(std::find(addrs.begin(), addrs.end(), "127.0.0.1"), addrs.end());
}

TEST(Platform, StartProcessPassesArgsFolderEnvironmentAndNoOpenFiles) {
  util::testing::TempDir tmp;
  auto out = tmp.path() / "out.txt";
  auto script = tmp.path() / "child.sh";
  {
    // Writes to a temporary name and renames, so the file appears whole.
    std::ofstream f(script);
    f << "#!/bin/sh\n"
         "{ for a in \"$@\"; do echo \"arg=$a\"; done\n"
         "  echo \"pwd=$(pwd)\"\n"
         "  echo \"var=$LODESTASH_PLATFORM_VAR\"\n"
         "  if [ -e /proc/$$/fd/200 ]; then echo leaked; fi\n"
         "} > "
      << out.string()
      << ".tmp\n"
         "mv "
      << out.string() << ".tmp " << out.string() << "\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  auto work = tmp.path() / "work";
  std::filesystem::create_directory(work);
  // A descriptor without close-on-exec, as a listening socket might be.
  int leaky = ::dup2(STDIN_FILENO, 200);
  ASSERT_EQ(leaky, 200);

  ProcessSpec process;
  process.program = script;
  process.args = {"two words", "$HOME", ""};
  process.workingDir = work;
  process.env = {"PATH=/usr/bin:/bin", "LODESTASH_PLATFORM_VAR=first", "LODESTASH_PLATFORM_VAR=last"};
  auto pid = StartProcess(process);
  ::close(leaky);
  ASSERT_TRUE(pid.ok()) << pid.error().Message();
  ASSERT_TRUE(util::testing::Eventually([&] { return std::filesystem::exists(out); }));
  std::stringstream got;
  got << std::ifstream(out).rdbuf();
  EXPECT_EQ(got.str(), "arg=two words\narg=$HOME\narg=\npwd=" + work.string() + "\nvar=last\n");

  process.program = tmp.path() / "missing";
  EXPECT_FALSE(StartProcess(process).ok());
  process.program = script;
  process.workingDir = tmp.path() / "no-such-folder";
  EXPECT_FALSE(StartProcess(process).ok());
}

}  // namespace
}  // namespace lodestash::platform
