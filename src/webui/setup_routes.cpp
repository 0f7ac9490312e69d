// The state routes: setting a box up (new, or from its recovery phrase),
// unlocking and locking it, and quitting the program.
#include <openssl/crypto.h>

#include <chrono>
#include <filesystem>

#include "crypto/cryptostore.h"
#include "crypto/ed25519.h"
#include "crypto/identity.h"
#include "crypto/keywrap.h"
#include "crypto/mnemonic.h"
#include "webui/respond.h"
#include "webui/server.h"

namespace lodestash::webui {

namespace {

constexpr size_t kMinPassphraseBytes = 8;

// Wipes key material when it goes out of scope.
struct Wiped {
  Bytes bytes;
  ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// The answer of init, recover, unlock and lock: the state, with an empty
// space path, and the route's own member (written by `extra`).
template <class Extra>
void writeStateAnswer(http::ResponseWriter& w, bool initialized, bool unlocked, Extra extra) {
  util::json::Writer j;
  j.BeginObject()
      .Key("initialized")
      .Bool(initialized)
      .Key("unlocked")
      .Bool(unlocked)
      .Key("space_path")
      .String("");
  extra(j);
  j.EndObject();
  writeJSON(w, 200, j);
}

void writeStateAnswer(http::ResponseWriter& w, bool initialized, bool unlocked) {
  writeStateAnswer(w, initialized, unlocked, [](util::json::Writer&) {});
}

void writeAlreadyInitialized(http::ResponseWriter& w) {
  writeErrorCode(w, 409, "already_initialized", "already initialized");
}

}  // namespace

void Server::forgetKey() {
  OPENSSL_cleanse(key_.data(), key_.size());
  key_.clear();
}

util::Result<std::shared_ptr<node::Node>> Server::startNode(const config::Config& cfg,
                                                            Bytes masterKey,
                                                            std::optional<Bytes> signKey) {
  LS_TRY(std::unique_ptr<node::Node> n,
         node::Node::Start(dir_, std::make_shared<config::Config>(cfg), std::move(masterKey),
                           std::move(signKey), rendezvousDir_, economyInterval_, log_, opts_.node));
  return std::shared_ptr<node::Node>(std::move(n));
}

util::Result<config::Config> Server::createInstance(const std::string& passphrase, int64_t port,
                                                    const Bytes& masterKey, const Bytes& signKey) {
  if (passphrase.size() < kMinPassphraseBytes) {
    return MakeAPIErr(400, "passphrase_too_short",
                      util::Error::New("passphrase must be at least 8 characters"));
  }
  if (port <= 0) port = defaultP2PPort_;
  // Checked here rather than left to the host: a port that can never be
  // bound would otherwise be saved into the configuration.
  if (port > 65535) {
    return MakeAPIErr(400, "", util::Errorf("port must be at most 65535, got {}", port));
  }
  auto fail = [](const util::Error& err) { return MakeAPIErr(500, "", err); };
  // A configuration that is there but did not load holds the only wrapped
  // copy of an earlier box's keys: it is kept aside, never overwritten.
  if (config::Exists(dir_)) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const std::filesystem::path kept =
        dir_ / fmt::format("{}.unreadable-{}", config::kFileName,
                           std::chrono::duration_cast<std::chrono::seconds>(now).count());
    std::error_code ec;
    std::filesystem::rename(dir_ / config::kFileName, kept, ec);
    if (ec) return fail(util::SysError("keep unreadable configuration", ec.value()));
    log_("webui: kept the configuration that did not load as {}", kept.string());
  }
  if (auto id = crypto::LoadOrCreate(dir_); !id) return fail(id.error());
  auto wrapped = crypto::WrapKeys(passphrase, masterKey, signKey);
  if (!wrapped) return fail(wrapped.error());

  config::Config cfg;
  cfg.Name = dir_.filename().string();
  cfg.ListenPort = port;
  cfg.Replicas = 2;
  cfg.CenterURL = centerURL_;
  cfg.LocalSalt = std::move(wrapped->salt);
  cfg.WrappedMasterKey = std::move(wrapped->wrappedMasterKey);
  cfg.WrappedSigningKey = std::move(wrapped->wrappedSigningKey);
  if (auto st = config::Save(cfg, dir_); !st) return fail(st.error());
  return cfg;
}

void Server::handleInit(const util::Context& ctx, http::ResponseWriter& w, http::Request& r) {
  auto body = readJSONBody(ctx, w, r);
  if (!body) return;
  std::string passphrase;
  int64_t port = 0;
  if (!member(w, util::json::GetString(*body, "passphrase"), passphrase) ||
      !member(w, util::json::GetInt(*body, "port"), port)) {
    return;
  }

  std::lock_guard lock(mu_);
  if (cfg_) return writeAlreadyInitialized(w);
  auto phrase = crypto::Generate();
  if (!phrase) return writeError(w, 500, phrase.error());
  auto master = crypto::DeriveKey(*phrase);
  if (!master) return writeError(w, 500, master.error());
  Wiped masterKey{std::move(*master)};
  auto sign = crypto::DeriveSigningKey(*phrase);
  if (!sign) return writeError(w, 500, sign.error());
  Wiped signKey{std::move(*sign)};

  auto cfg = createInstance(passphrase, port, masterKey.bytes, signKey.bytes);
  if (!cfg) return writeAPIErr(w, cfg.error());
  auto n = startNode(*cfg, masterKey.bytes, signKey.bytes);
  if (!n) {
    return writeError(w, 500, util::Wrapf(n.error(), "instance created but failed to start"));
  }
  cfg_ = std::move(*cfg);
  n_ = std::move(*n);
  key_ = masterKey.bytes;
  // The phrase is shown this once; the box keeps no copy of it.
  writeStateAnswer(w, true, true,
                   [&](util::json::Writer& j) { j.Key("mnemonic").String(*phrase); });
}

void Server::handleRecover(const util::Context& ctx, http::ResponseWriter& w, http::Request& r) {
  auto body = readJSONBody(ctx, w, r);
  if (!body) return;
  std::string mnemonic, passphrase;
  int64_t port = 0;
  if (!member(w, util::json::GetString(*body, "mnemonic"), mnemonic) ||
      !member(w, util::json::GetString(*body, "passphrase"), passphrase) ||
      !member(w, util::json::GetInt(*body, "port"), port)) {
    return;
  }

  std::lock_guard lock(mu_);
  if (cfg_) return writeAlreadyInitialized(w);
  if (!crypto::IsValid(mnemonic)) {
    return writeErrorCode(w, 400, "invalid_mnemonic", "invalid mnemonic");
  }
  auto master = crypto::DeriveKey(mnemonic);
  if (!master) return writeError(w, 400, master.error());
  Wiped masterKey{std::move(*master)};
  auto sign = crypto::DeriveSigningKey(mnemonic);
  if (!sign) return writeError(w, 400, sign.error());
  Wiped signKey{std::move(*sign)};

  auto cfg = createInstance(passphrase, port, masterKey.bytes, signKey.bytes);
  if (!cfg) return writeAPIErr(w, cfg.error());
  auto n = startNode(*cfg, masterKey.bytes, signKey.bytes);
  if (!n) {
    return writeError(w, 500, util::Wrapf(n.error(), "instance created but failed to start"));
  }
  cfg_ = std::move(*cfg);
  n_ = *n;
  key_ = masterKey.bytes;

  // The state lock stays held: other state changes wait for the recovery.
  int64_t imported = 0;
  {
    auto [rctx, cancel] = util::WithTimeout(ctx, opts_.recoverTimeout);
    auto got = (*n)->RecoverFromNetwork(rctx);
    cancel();
    if (got) {
      imported = *got;
    } else {
      log_("webui: recover from network: {}", got.error());
    }
  }
  // The box's own start-up check restores a missing space too, and may get
  // there first: the recovery above then finds nothing left to restore.
  // Every file of this new box came from the network, so the space's file
  // count is the least that was imported.
  imported = std::max<int64_t>(imported, static_cast<int64_t>((*n)->Status().Files.size()));
  writeStateAnswer(w, true, true,
                   [&](util::json::Writer& j) { j.Key("imported_files").Int(imported); });
}

void Server::handleUnlock(const util::Context& ctx, http::ResponseWriter& w, http::Request& r) {
  auto body = readJSONBody(ctx, w, r);
  if (!body) return;
  std::string passphrase;
  if (!member(w, util::json::GetString(*body, "passphrase"), passphrase)) return;

  std::lock_guard lock(mu_);
  if (!cfg_) return writeErrorCode(w, 409, "not_initialized", "not initialized");
  if (n_) return writeStateAnswer(w, true, true);

  auto kekBytes = crypto::DeriveKeyEncryptionKey(passphrase, cfg_->LocalSalt);
  if (!kekBytes) return writeError(w, 500, kekBytes.error());
  Wiped kek{std::move(*kekBytes)};
  auto master = crypto::Decrypt(kek.bytes, cfg_->WrappedMasterKey);
  // A key of another size is a damaged file; it opens nothing either.
  if (!master || master->size() != crypto::kKeySize) {
    if (master) OPENSSL_cleanse(master->data(), master->size());
    return writeErrorCode(w, 401, "wrong_passphrase", "wrong passphrase");
  }
  Wiped masterKey{std::move(*master)};
  std::optional<Bytes> signKey;
  if (!cfg_->WrappedSigningKey.empty()) {
    auto sign = crypto::Decrypt(kek.bytes, cfg_->WrappedSigningKey);
    if (!sign) {
      log_("webui: decrypt signing key: {}", sign.error());
    } else if (!crypto::IsValidSigningKey(*sign)) {
      OPENSSL_cleanse(sign->data(), sign->size());
      log_("webui: decrypt signing key: {}", "not a valid Ed25519 signing key");
    } else {
      signKey = std::move(*sign);
    }
  }

  auto n = startNode(*cfg_, masterKey.bytes, std::move(signKey));
  if (!n) return writeError(w, 500, n.error());
  n_ = std::move(*n);
  key_ = masterKey.bytes;
  writeStateAnswer(w, true, true);
}

void Server::handleLock(const util::Context&, http::ResponseWriter& w, http::Request&) {
  std::lock_guard lock(mu_);
  if (n_) {
    n_->Stop();
    // Settings changed while unlocked (provider, cache) carry over.
    cfg_ = n_->Config();
    n_.reset();
  }
  forgetKey();
  writeStateAnswer(w, cfg_.has_value(), false);
}

void Server::handleQuit(const util::Context&, http::ResponseWriter& w, http::Request&) {
  writeOK(w);
  (void)w.Flush();
  quitSoon();
}

}  // namespace lodestash::webui
