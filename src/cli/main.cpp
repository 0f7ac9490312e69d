// The lodestash executable: picks a command from the first argument.
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.h"
#include "selfupdate/selfupdate.h"

namespace {

using lodestash::cli::FlagExit;
using lodestash::util::Status;

constexpr std::string_view kUsage =
    "lodestash <command> [flags]\n"
    "\n"
    "Commands:\n"
    "  gui     [-data DIR] [-http-port 8787] [-p2p-port 4001] [-economy-interval SECS]  local web UI (also the default with no args)\n"
    "  init    -name NAME -port PORT [-instances-dir DIR]      create a new instance   (CLI multi-instance testing)\n"
    "  config  -name NAME [-sync-folder P] [-provide-folder P] [-capacity 10GB] [-replicas N]\n"
    "  run     -name NAME [-instances-dir DIR]                  start the node\n"
    "  get     -name NAME -file REL -out PATH                   reconstruct a synced file\n"
    "  center  [-data DIR] [-http-port 9090] [-grace-time N] [-unit-seconds SECS]  token economy center service\n";

void printErr(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

// Exit status for a command's result, after reporting its error.
int finish(const Status& st) {
  if (st) return 0;
  if (const FlagExit* fe = st.error().As<FlagExit>()) return fe->status;
  printErr("error: " + st.error().Message() + "\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Chunks move through the program as 1 MiB buffers. Serving them from the
  // heap instead of fresh mappings avoids a page fault per page per buffer.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);

  // Nothing in this program writes through a process-wide default logger:
  // every component logs through the function its command hands it.
  lodestash::selfupdate::CleanupOld();

  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    Status st = lodestash::cli::cmdGui({});
    if (st) return 0;
    printErr("error: " + st.error().Message() + "\n");
    printErr("\nPress Enter to close this window...\n");
    char c;
    while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
    }
    return 1;
  }

  const std::string command = args.front();
  args.erase(args.begin());
  if (command == "get") return finish(lodestash::cli::cmdGet(args));
  if (command == "gui") return finish(lodestash::cli::cmdGui(args));
  if (command == "run") return finish(lodestash::cli::cmdRun(args));
  if (command == "init") return finish(lodestash::cli::cmdInit(args));
  if (command == "center") return finish(lodestash::cli::cmdCenter(args));
  if (command == "config") return finish(lodestash::cli::cmdConfig(args));
  printErr(kUsage);
  return 1;
}
