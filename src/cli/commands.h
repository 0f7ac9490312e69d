// The six commands of the lodestash executable and the helpers the instance
// commands share. Each command takes the arguments after its name and
// returns an error to report; flag errors and help requests come back as an
// error carrying the exit status (see FlagExit).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/flags.h"

namespace lodestash::cli {

util::Status cmdGui(std::vector<std::string> args);
util::Status cmdInit(std::vector<std::string> args);
util::Status cmdConfig(std::vector<std::string> args);
util::Status cmdRun(std::vector<std::string> args);
util::Status cmdGet(std::vector<std::string> args);
util::Status cmdCenter(std::vector<std::string> args);

// Payload of the error a command returns when flag parsing ended it: the
// parser has printed everything, and the process exits with `status` (2 for
// a flag error, 0 after -h / -help) without the "error: " line.
struct FlagExit {
  int status;
};

// Parses a command's flags; on an error or a help request returns an error
// carrying FlagExit.
util::Status parseFlags(util::FlagSet& fs, const std::vector<std::string>& args);

// Adds -instances-dir to a command's flag set.
std::string* instancesDirFlag(util::FlagSet& fs);

// The data directory of an instance: the instances directory joined with the
// name, cleaned lexically ("instances/alice").
std::filesystem::path instanceDir(std::string_view instancesDir, std::string_view name);

// The passphrase of `init` (confirm = true), `run` and `get`: from
// LODESTASH_PASSPHRASE when set and non-empty; else typed at the console
// without echo (twice when confirming); else the first line of standard
// input without its trailing "\r" and "\n" characters.
util::Result<std::string> readPassphrase(bool confirm);

// A byte count from text such as "10GB", "1.5 tb" or "512" (units are powers
// of 1024: TB, GB, MB, KB, B).
util::Result<int64_t> parseCapacity(std::string_view text);

}  // namespace lodestash::cli
