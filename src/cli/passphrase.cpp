#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "cli/commands.h"
#include "platform/platform.h"

namespace lodestash::cli {
namespace {

// A passphrase longer than this is not a passphrase (a stray file or an
// endless pipe); reading stops instead of filling memory.
constexpr size_t kMaxPassphrase = 1 << 20;

void printOut(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

util::Result<std::string> promptNoEcho(std::string_view prompt) {
  printOut(prompt);
  auto line = platform::ReadLineNoEcho(kMaxPassphrase);
  printOut("\n");
  return line;
}

// Reads standard input up to and including the first line feed, one byte at
// a time so that nothing after the line is consumed. The end of input before
// a line feed is an error.
util::Result<std::string> readPipedLine() {
  std::string line;
  for (;;) {
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::ErrnoError(errno);
    }
    if (n == 0) return util::Error::New("EOF");
    if (c == '\n') break;
    if (line.size() >= kMaxPassphrase) {
      return util::Errorf("passphrase longer than {} bytes", kMaxPassphrase);
    }
    line += c;
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

}  // namespace

util::Result<std::string> readPassphrase(bool confirm) {
  if (const char* env = std::getenv("LODESTASH_PASSPHRASE"); env && *env) return std::string(env);
  if (platform::StdinIsConsole()) {
    auto first = promptNoEcho("passphrase: ");
    if (!first) return util::Error::Wrap(first.error(), "read passphrase");
    if (confirm) {
      auto second = promptNoEcho("confirm passphrase: ");
      if (!second) return util::Error::Wrap(second.error(), "read passphrase");
      if (*first != *second) return util::Error::New("passphrases do not match");
    }
    return first;
  }
  auto line = readPipedLine();
  if (!line) return util::Error::Wrap(line.error(), "read passphrase");
  return line;
}

}  // namespace lodestash::cli
