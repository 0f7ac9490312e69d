/*
 * Opens an instance for the box commands: the passphrase read here unwraps the keys held in the
 * instance's config, and config and keys are handed back together. It also builds the console log
 * those commands give to their box.
 */
#include "cli/box_support.h"

#include <cstdio>
#include <memory>
#include <mutex>

#include "cli/commands.h"
#include "crypto/keywrap.h"
#include "util/format.h"

namespace lodestash::cli {

util::Log boxLog(const std::string& name) {
  // Held through a shared pointer, so copies of the log function lock the same mutex.
  auto mu = std::make_shared<std::mutex>();
  return util::Log([mu, prefix = "[" + name + "] "](std::string_view line) {
    std::string out = prefix;
    out.append(line);
    out.push_back('\n');
    std::lock_guard lock(*mu);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  });
}

util::Result<unlockedInstance> unlockInstance(const std::string& name, config::Config cfg,
                                              bool withSigningKey) {
  LS_TRY(std::string passphrase, readPassphrase(false));
  auto keys = crypto::UnwrapKeys(passphrase, cfg.LocalSalt, cfg.WrappedMasterKey,
                                 withSigningKey ? ByteView(cfg.WrappedSigningKey) : ByteView());
  if (!keys) return util::Errorf("wrong passphrase for instance {}", util::Quote(name));
  unlockedInstance out;
  out.cfg = std::move(cfg);
  out.masterKey = std::move(keys->masterKey);
  out.signingKey = std::move(keys->signingKey);
  return out;
}

}  // namespace lodestash::cli
