/*
 * Claims a port by creating a lock file that holds this process's ID. findFreePort walks the range
 * and calls claimPort for each port; that tries an exclusive create and, if the file exists,
 * replaces it only when lockIsStale finds its process gone. Doubtful locks count as live, so the
 * search moves on to the next port.
 */
#include "p2p/host/port_claim.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "platform/platform.h"

namespace lodestash::p2p {

std::filesystem::path PortLockPath(const std::filesystem::path& dir, int port) {
  return dir / fmt::format("lodestash-p2p-port-{}.lock", port);
}

bool tryCreate(const std::filesystem::path& path) {
  // O_EXCL also refuses an existing symbolic link, so a planted link in the
  // shared temp folder cannot redirect the write.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string pid = std::to_string(platform::CurrentPid());
  bool ok = ::write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
  // close comes first in the expression so that it runs even after a failed write.
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    // A lock without a process ID would block the port for good.
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
  return ok;
}

bool lockIsStale(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[64];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  // A full buffer may hold only part of the content, so its number cannot be relied on; an empty
  // file names no process.
  if (n <= 0 || n == static_cast<ssize_t>(sizeof buf)) return false;
  std::string_view text(buf, static_cast<size_t>(n));
  const char* ws = " \t\r\n\v\f";
  size_t b = text.find_first_not_of(ws), e = text.find_last_not_of(ws);
  if (b == std::string_view::npos) return false;
  text = text.substr(b, e - b + 1);
  int64_t pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // The whole trimmed text must be a number: "123x" stops at the x and counts as live.
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  return !platform::ProcessExists(pid);
}

bool claimPort(const std::filesystem::path& dir, int port) {
  auto path = PortLockPath(dir, port);
  if (tryCreate(path)) return true;
  if (!lockIsStale(path)) return false;
  std::error_code ec;
  std::filesystem::remove(path, ec);
  return tryCreate(path);
}

util::Result<int> findFreePort(const std::filesystem::path& dir, int preferred, int attempts) {
  for (int port = preferred; port < preferred + attempts; ++port) {
    // Ports outside 1 to 65535 are skipped but still use up attempts: from 65530 with 10 attempts,
    // only six are tried.
    if (port > 0 && port <= 65535 && claimPort(dir, port)) return port;
  }
  return util::Errorf("no free p2p port found in range {}-{}", preferred, preferred + attempts - 1);
}

}  // namespace lodestash::p2p
