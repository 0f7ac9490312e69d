// The main of a fuzz target in an ordinary build: runs LLVMFuzzerTestOneInput
// once over every file named on the command line (folders are read one level
// deep, in name order), so a target's seed corpus and the crash inputs kept in
// it replay as a plain test without libFuzzer.
//
//   kad_message_fuzz testdata/fuzz/kad_message
//
// Exits 0 when every input ran, 1 when an argument cannot be read or no input
// was found. A target that aborts or crashes takes the process down; the name
// of the input being run is printed first so the failure can be reproduced.
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

// The input running now, for the crash report (signal handlers may only use
// what is already in memory).
char gCurrent[4096];

void onFatalSignal(int sig) {
  const char msg[] = "fuzz replay: crashed on input ";
  (void)!::write(2, msg, sizeof msg - 1);
  (void)!::write(2, gCurrent, std::strlen(gCurrent));
  (void)!::write(2, "\n", 1);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

bool runFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "fuzz replay: cannot read %s\n", path.c_str());
    return false;
  }
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::snprintf(gCurrent, sizeof gCurrent, "%s", path.c_str());
  // The vector holds exactly the input, so a read past its end is caught
  // when the build has sanitizers on.
  LLVMFuzzerTestOneInput(data.data(), data.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) std::signal(sig, onFatalSignal);
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  size_t runs = 0;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path arg(argv[i]);
    std::error_code ec;
    if (std::filesystem::is_directory(arg, ec)) {
      std::vector<std::filesystem::path> files;
      for (const auto& e : std::filesystem::directory_iterator(arg, ec)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
      if (ec) {
        std::fprintf(stderr, "fuzz replay: cannot list %s: %s\n", arg.c_str(),
                     ec.message().c_str());
        return 1;
      }
      std::sort(files.begin(), files.end());
      for (const auto& f : files) {
        if (!runFile(f)) return 1;
        ++runs;
      }
    } else {
      if (!runFile(arg)) return 1;
      ++runs;
    }
  }
  if (runs == 0) {
    std::fprintf(stderr, "fuzz replay: no inputs (give files or folders)\n");
    return 1;
  }
  std::printf("fuzz replay: %zu inputs ran\n", runs);
  return 0;
}
