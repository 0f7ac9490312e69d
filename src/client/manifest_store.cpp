#include "client/manifest_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "crypto/cryptostore.h"
#include "util/atomic_file.h"

namespace lodestash::client {

namespace {

// Reads the whole of an open regular file of `size` bytes.
util::Result<std::string> readFd(int fd, size_t size) {
  std::string out(size, '\0');
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, out.data() + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::SysError("read manifest", errno);
    }
    if (n == 0) break;  // shrank while being read: take what is there
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

int64_t nanos(const struct timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

util::Result<FileManifest> openManifest(ByteView key, ByteView blob) {
  auto plain = crypto::Decrypt(key, blob);
  if (!plain) return util::Error::Wrap(plain.error(), "decrypt manifest");
  return DecodeManifest(AsString(*plain));
}

}  // namespace

manifestStore::manifestStore(std::filesystem::path dir, Bytes key, util::Log log)
    : dir_(std::move(dir)), key_(std::move(key)), log_(std::move(log)) {}

std::filesystem::path manifestStore::PathFor(std::string_view rel) const {
  return dir_ / ManifestFileName(rel);
}

util::Result<FileManifest> manifestStore::Load(std::string_view rel) const {
  LS_TRY(std::string blob, util::ReadFile(PathFor(rel), kMaxManifestFileBytes));
  return openManifest(key_, AsBytes(blob));
}

util::Status manifestStore::Save(const FileManifest& man) {
  auto blob = crypto::Encrypt(key_, AsBytes(EncodeManifest(man)));
  if (!blob) return util::Error::Wrap(blob.error(), "encrypt manifest");
  std::lock_guard lock(saveMu_);
  // The folder is normally made when the client starts running; a save that
  // comes first (an upload racing the start, a recovery) makes it itself.
  LS_TRY_STATUS(util::MakeDirs(dir_, 0700));
  return util::WriteFileAtomic(PathFor(man.Path), ByteView(*blob), 0600);
}

util::Status manifestStore::Remove(std::string_view rel) {
  std::lock_guard lock(saveMu_);
  auto p = PathFor(rel);
  if (::unlink(p.c_str()) != 0) return util::SysError("remove " + p.string(), errno);
  return util::Ok();
}

ManifestPtr manifestStore::readListed(int dirFd, const std::string& name,
                                      std::map<std::string, cached>& fresh) {
  // One stat decides whether the cached manifest still stands for the file.
  // The content itself is read through an open descriptor whose identity is
  // taken anew, so a cached manifest never outlives the file it came from.
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, 0) != 0 || S_ISDIR(st.st_mode)) return nullptr;
  {
    fileIdentity id{st.st_dev, st.st_ino, st.st_size, nanos(st.st_mtim), nanos(st.st_ctim)};
    std::lock_guard lock(cacheMu_);
    auto it = cache_.find(name);
    if (it != cache_.end() && it->second.id == id) {
      fresh.emplace(name, it->second);
      return it->second.man;
    }
  }
  int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;  // vanished or unreadable: skipped silently
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode) || st.st_size < 0 ||
      static_cast<uint64_t>(st.st_size) > kMaxManifestFileBytes) {
    ::close(fd);
    return nullptr;
  }
  fileIdentity id{st.st_dev, st.st_ino, st.st_size, nanos(st.st_mtim), nanos(st.st_ctim)};
  auto blob = readFd(fd, static_cast<size_t>(st.st_size));
  ::close(fd);
  if (!blob) return nullptr;
  auto plain = crypto::Decrypt(key_, AsBytes(*blob));
  if (!plain) {
    log_("client: skip unreadable manifest {}: {}", name,
         util::Error::Wrap(plain.error(), "decrypt manifest"));
    return nullptr;
  }
  auto man = DecodeManifest(AsString(*plain));
  if (!man) return nullptr;
  auto ptr = std::make_shared<const FileManifest>(std::move(*man));
  fresh.emplace(name, cached{id, ptr});
  return ptr;
}

util::Result<std::vector<ManifestPtr>> manifestStore::List() {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir_.c_str());
  if (!d) {
    if (errno == ENOENT) return std::vector<ManifestPtr>{};
    return util::SysError("open " + dir_.string(), errno);
  }
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n == "." || n == ".." || n.ends_with(".tmp")) continue;
    if (e->d_type == DT_DIR) continue;
    names.emplace_back(n);
  }
  int err = errno;
  if (err != 0) {
    ::closedir(d);
    return util::SysError("read " + dir_.string(), err);
  }
  std::sort(names.begin(), names.end());

  std::vector<ManifestPtr> out;
  out.reserve(names.size());
  std::map<std::string, cached> fresh;
  for (const auto& name : names) {
    if (auto m = readListed(::dirfd(d), name, fresh)) out.push_back(std::move(m));
  }
  ::closedir(d);

  // The cache becomes what this listing saw (files gone are dropped), up to
  // the bound on hashes.
  std::map<std::string, cached> keep;
  size_t hashes = 0;
  for (auto& [name, c] : fresh) {
    size_t n = c.man->ChunkHashes.size() + 1;
    if (hashes + n > kMaxCachedHashes) continue;
    hashes += n;
    keep.emplace(name, std::move(c));
  }
  std::lock_guard lock(cacheMu_);
  cache_ = std::move(keep);
  cachedHashes_ = hashes;
  return out;
}

size_t manifestStore::CachedForTest() const {
  std::lock_guard lock(cacheMu_);
  return cache_.size();
}

}  // namespace lodestash::client
