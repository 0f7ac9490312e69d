// `init` creates an instance under the instances directory; `config` changes
// its settings.
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "cli/commands.h"
#include "config/config.h"
#include "crypto/cryptostore.h"
#include "crypto/ed25519.h"
#include "crypto/identity.h"
#include "crypto/keywrap.h"
#include "util/atomic_file.h"
#include "util/format.h"

namespace lodestash::cli {

// Works in an order that writes the config last: the name is checked against existing instances,
// then identity, passphrase and fresh keys are obtained, and the two keys go into the config only
// in wrapped form. An error at a step before Save therefore leaves no new config behind.
util::Status cmdInit(std::vector<std::string> args) {
  util::FlagSet fs("init");
  std::string* name = fs.String("name", "", "instance name");
  int64_t* port = fs.Int("port", 4001, "libp2p listen port");
  std::string* instancesDir = instancesDirFlag(fs);
  LS_TRY_STATUS(parseFlags(fs, args));
  if (name->empty()) return util::Error::New("-name is required");

  const std::filesystem::path dir = instanceDir(*instancesDir, *name);
  if (config::Exists(dir)) {
    return util::Errorf("instance {} already exists at {}", util::Quote(*name), dir.string());
  }
  // The peer identity comes first; it stays even if a later step fails.
  LS_TRY_STATUS(crypto::LoadOrCreate(dir));
  // Passing true has a passphrase typed at the console entered twice, because a typo here would
  // wrap the keys under a passphrase the user does not know.
  LS_TRY(std::string passphrase, readPassphrase(true));

  LS_TRY(Bytes masterKey, crypto::NewRandomKey());
  LS_TRY(Bytes signingKey, crypto::NewSigningKey());
  LS_TRY(crypto::WrappedKeys wrapped, crypto::WrapKeys(passphrase, masterKey, signingKey));

  config::Config cfg;
  cfg.Name = *name;
  cfg.ListenPort = *port;
  // A starting value, which config -replicas can replace.
  cfg.Replicas = 2;
  cfg.LocalSalt = std::move(wrapped.salt);
  cfg.WrappedMasterKey = std::move(wrapped.wrappedMasterKey);
  cfg.WrappedSigningKey = std::move(wrapped.wrappedSigningKey);
  LS_TRY_STATUS(config::Save(cfg, dir));

  fmt::print("instance {} created at {} (port {})\n", util::Quote(*name), dir.string(), *port);
  std::fflush(stdout);
  return util::Ok();
}

namespace {

// Makes `folder` absolute against the working directory, creates it and its
// parents, and returns the cleaned absolute path.
util::Result<std::string> prepareFolder(const std::string& folder) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(folder, ec);
  if (ec) return util::SysError("resolve " + folder, ec.value());
  // Cleaned as text before anything is created: "/a/b/../c/" becomes "/a/c/" and, after the loop,
  // "/a/c", so no folder b is made on the way.
  std::string clean = abs.lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  LS_TRY_STATUS(util::MakeDirs(clean, 0700));
  return clean;
}

}  // namespace

// Loads the config, changes the fields whose flags were given, and writes it back in one Save at
// the end. If a value is refused on the way, such as a bad capacity, nothing is saved, though
// folders prepared by then stay on disk.
util::Status cmdConfig(std::vector<std::string> args) {
  util::FlagSet fs("config");
  std::string* name = fs.String("name", "", "instance name");
  std::string* syncFolder =
      fs.String("sync-folder", "", "folder to sync into the network (storage client)");
  std::string* provideFolder =
      fs.String("provide-folder", "", "folder to store received blocks in (storage provider)");
  std::string* capacity =
      fs.String("capacity", "", "static capacity offered to the network, e.g. 10GB");
  int64_t* replicas = fs.Int("replicas", 0, "number of provider peers each chunk is pushed to");
  std::string* instancesDir = instancesDirFlag(fs);
  LS_TRY_STATUS(parseFlags(fs, args));
  if (name->empty()) return util::Error::New("-name is required");

  const std::filesystem::path dir = instanceDir(*instancesDir, *name);
  LS_TRY(config::Config cfg, config::Load(dir));
  if (!syncFolder->empty()) {
    // Stored as an absolute path, so a later run from another working directory means the same
    // folder.
    LS_TRY(cfg.SyncFolder, prepareFolder(*syncFolder));
  }
  if (!provideFolder->empty()) {
    LS_TRY(cfg.ProvideFolder, prepareFolder(*provideFolder));
  }
  if (!capacity->empty()) {
    // "10GB" is stored as 10737418240.
    LS_TRY(cfg.ProvideCapacityBytes, parseCapacity(*capacity));
  }
  // Zero, the default, and negative counts keep the stored number.
  if (*replicas > 0) cfg.Replicas = *replicas;
  LS_TRY_STATUS(config::Save(cfg, dir));

  fmt::print("instance {} updated\n", util::Quote(*name));
  std::fflush(stdout);
  return util::Ok();
}

}  // namespace lodestash::cli
