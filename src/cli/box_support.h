// What `run` and `get` share: the box log function and the unlocking of an
// instance with its passphrase.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "config/config.h"
#include "util/bytes.h"
#include "util/error.h"
#include "util/log.h"

namespace lodestash::cli {

// The folder under the instances directory through which the instances
// started from it find each other.
inline constexpr const char* kRendezvousDirName = ".rendezvous";

// Prints every line to standard output as "[<name>] <line>", one write per
// line, whatever thread logs it.
util::Log boxLog(const std::string& name);

struct unlockedInstance {
  config::Config cfg;
  Bytes masterKey;
  std::optional<Bytes> signingKey;  // absent when not asked for, not stored or not opening
};

// Reads the passphrase (readPassphrase without confirmation) and opens the
// instance's master key, and its signing key when `withSigningKey`. Errors:
// readPassphrase's; "wrong passphrase for instance %q" when the master key
// does not open.
util::Result<unlockedInstance> unlockInstance(const std::string& name, config::Config cfg,
                                              bool withSigningKey);

}  // namespace lodestash::cli
