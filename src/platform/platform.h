// The operating-system layer: everything the rest of the program needs from
// the OS that is not plain files and sockets. Only this folder knows which OS
// it runs on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace lodestash::platform {

// Bytes available to this user on the volume holding `path`.
util::Result<uint64_t> FreeDiskSpace(const std::filesystem::path& path);

// The ID of this process.
int64_t CurrentPid();

// True when a process with this ID exists, even one we may not signal.
bool ProcessExists(int64_t pid);

// The path of the running executable with symbolic links resolved.
util::Result<std::filesystem::path> ExecutablePath();

// The arguments this process was started with, without the program name.
util::Result<std::vector<std::string>> CommandLineArgs();

// This process's environment as "NAME=value" entries, in order.
std::vector<std::string> Environment();

// A program to start with StartProcess.
struct ProcessSpec {
  std::filesystem::path program;  // run as is: never looked up in PATH
  std::vector<std::string> args;  // without the program name
  std::filesystem::path workingDir;
  // "NAME=value" entries. Where a name appears more than once the later
  // entry wins (the earlier ones are dropped before the start).
  std::vector<std::string> env;
};

// Starts the program as a new process that may outlive this one (a
// relaunch). It gets the program path as its name, the arguments as
// separate words (never through a shell), standard input from /dev/null,
// and this process's standard output and standard error; no other open
// file of this process reaches it (so it does not hold our listening
// sockets). Returns once the program has been executed; a program that
// cannot be executed, or a working directory that cannot be entered, is an
// error. The child is reaped in the background if it ends before we do.
// Thread-safe.
util::Result<int64_t> StartProcess(const ProcessSpec& process);

// The IP addresses of this machine's network interfaces, in text form
// ("127.0.0.1", "192.168.1.20", "::1", "fe80::1" without its zone), each
// once. Empty when they cannot be listed.
std::vector<std::string> LocalAddresses();

// True when standard input is a terminal (rather than a pipe or a file).
bool StdinIsConsole();

// Reads one line from the terminal on standard input with echo switched off.
// The line ends at a line feed, which is not returned; carriage returns are
// dropped and a backspace removes the byte before it. End of input after some
// bytes ends the line; end of input before any byte is an error. Lines are
// capped at `maxBytes`.
util::Result<std::string> ReadLineNoEcho(size_t maxBytes = 1 << 20);

// Opens `url` in the desktop's default browser. Starts the opener and returns
// without waiting for it; the URL is passed as one argument, never through a
// shell.
util::Status OpenBrowser(std::string_view url);

// The folder for temporary files ($TMPDIR, else /tmp).
std::filesystem::path TempDir();

// Raises this process's limit on open descriptors to the most it may have
// (a server holding many client connections needs one each) and returns the
// limit now in force.
size_t RaiseOpenFileLimit();

// Hands memory the allocator holds free back to the system, for the end of
// a burst of large allocations over many threads (the allocator otherwise
// keeps what each thread's arena once held). Takes a few milliseconds;
// thread-safe.
void ReleaseFreeMemory();

}  // namespace lodestash::platform
