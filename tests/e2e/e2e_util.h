// Helpers of the tests that run the lodestash executable (and the devnet
// script) as real processes in a temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "util/testing/child_process.h"

namespace lodestash::e2e {

namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;

// A finished run of the program.
struct Ran {
  int exitCode = -1;               // -1 when it did not exit normally
  std::vector<std::string> lines;  // standard output and error, kOutputEnded dropped
  std::string Text() const {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
};

// Runs argv[0] with the arguments to its end (bounded by the test's
// timeout).
inline Ran RunProgramToEnd(std::vector<std::string> argv, Env env = {}) {
  util::testing::ChildProcess p(std::move(argv), std::move(env));
  int status = p.Wait();
  (void)p.WaitLine(std::string(util::testing::ChildProcess::kOutputEnded));
  Ran r;
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.lines = p.Output().All();
  if (!r.lines.empty() && r.lines.back() == util::testing::ChildProcess::kOutputEnded) {
    r.lines.pop_back();
  }
  return r;
}

// Runs the program with `args` to its end.
inline Ran RunToEnd(std::vector<std::string> args, Env env = {}) {
  args.insert(args.begin(), LODESTASH_BIN);
  return RunProgramToEnd(std::move(args), std::move(env));
}

inline std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteText(const fs::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary) << s;
}

}  // namespace lodestash::e2e
