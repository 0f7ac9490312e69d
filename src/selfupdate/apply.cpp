// Apply: download, verify, unpack and swap in a new release, then relaunch.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <random>
#include <string>

#include "http/client.h"
#include "selfupdate/release_keys.h"
#include "selfupdate/selfupdate.h"
#include "util/ascii.h"

namespace lodestash::selfupdate {

namespace fs = std::filesystem;

namespace {

// Replaces the program's executable with the one from a downloaded release zip and starts it
// again. Apply runs the steps strictly in order: ArchiveSink streams the archive into a staging
// file beside the executable, SmallSink collects the signature, verifyStaged checks one against
// the other, and only then does libzip open the archive. writeUpdate unpacks the matching entry to
// `<exe>.update`, and two renames move the current program to `<exe>.old` and the new one into its
// place. The small structs with destructors close handles and remove the staging file on every
// return path.
constexpr uint64_t kMinExecutableBytes = 1u << 20;

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() { Close(); }
  // Resetting to -1 makes a second Close do nothing. The result of ::close is dropped here, so
  // code that must report it closes the descriptor itself, as ArchiveSink::Close and writeUpdate
  // do.
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Removes a file when it goes out of scope (unless released).
struct RemoveOnExit {
  // Empty means nothing to remove. ArchiveSink fills it in once the staging file exists, and
  // writeUpdate clears it when its file is to stay.
  fs::path path;
  ~RemoveOnExit() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// One write may take fewer bytes than offered, so p and n move on by what was taken: of 65536
// bytes with 40000 written, the next call offers 25536. `name` serves only the error text.
util::Status writeAll(int fd, const char* p, size_t n, const fs::path& name) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      // Interrupted before a byte was written, so the same range is offered again.
      if (errno == EINTR) continue;
      return util::SysError("write " + name.string(), errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return util::Ok();
}

// "lodestash-update-<random decimal>.zip" in `dir`, created exclusively
// (0600).
util::Status createStagingFile(const fs::path& dir, Fd& out, fs::path& name) {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Joins two 32-bit draws into one 64-bit number: a high half of 1 and a low half of 2 give
    // 4294967298.
    uint64_t r = (uint64_t{rd()} << 32) | rd();
    fs::path candidate = dir / ("lodestash-update-" + std::to_string(r) + ".zip");
    int fd = ::open(candidate.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
      out.fd = fd;
      name = candidate;
      return util::Ok();
    }
    // O_EXCL turns a name already in use into EEXIST, the one error that another random name can
    // cure.
    if (errno != EEXIST) return util::SysError("open " + candidate.string(), errno);
  }
  return util::Errorf("open {}: too many name collisions",
                      (dir / "lodestash-update-*.zip").string());
}

// Takes the archive body: checks the status, then stages the file and
// appends to it. The first failure is kept with its final wording.
class ArchiveSink : public http::BodySink {
 public:
  // `cleanup` must outlive the sink. Apply declares it first, so the sink's descriptor is closed
  // before the staging file is unlinked.
  ArchiveSink(fs::path dir, RemoveOnExit& cleanup) : dir_(std::move(dir)), cleanup_(cleanup) {}

  util::Status Begin(const http::ClientResponse& head) override {
    began_ = true;
    // Refused before the staging file is created, so an error page never reaches the disk.
    if (head.status != 200) return fail(util::Errorf("download update: HTTP {}", head.status));
    fs::path name;
    auto st = createStagingFile(dir_, file_, name);
    if (!st) return fail(util::Error::Wrap(st.error(), "stage update download"));
    // Set as soon as the file exists, so that a download breaking off later still has it removed.
    cleanup_.path = name;
    path_ = name;
    return util::Ok();
  }
  util::Status Write(std::string_view piece) override {
    auto st = writeAll(file_.fd, piece.data(), piece.size(), path_);
    if (!st) return fail(util::Error::Wrap(st.error(), "save update download"));
    return util::Ok();
  }

  bool began() const { return began_; }
  const std::optional<util::Error>& failure() const { return failure_; }
  const fs::path& path() const { return path_; }
  // Reports a write error that surfaces only at close. The descriptor is marked closed on failure
  // too, or the destructor would close that number a second time.
  util::Status Close() {
    if (::close(file_.fd) != 0) {
      file_.fd = -1;
      return util::Error::Wrap(util::SysError("close " + path_.string(), errno),
                               "save update download");
    }
    file_.fd = -1;
    return util::Ok();
  }

 private:
  // Keeps a copy besides returning the error, so Apply can report this wording whatever http::Do
  // makes of an error from its sink.
  util::Error fail(util::Error e) {
    failure_ = e;
    return e;
  }
  fs::path dir_;
  RemoveOnExit& cleanup_;
  Fd file_;
  fs::path path_;
  bool began_ = false;
  std::optional<util::Error> failure_;
};

// Collects a small body (the signature), refusing more than `max` bytes.
class SmallSink : public http::BodySink {
 public:
  util::Status Begin(const http::ClientResponse& head) override {
    if (head.status != 200) {
      failure_ = util::Errorf("download update signature: HTTP {}", head.status);
      return *failure_;
    }
    return util::Ok();
  }
  util::Status Write(std::string_view piece) override {
    // Checked before appending, so body_ never grows beyond the limit however the pieces are cut.
    if (body_.size() + piece.size() > kMaxSignatureFileBytes) {
      failure_ = util::Error::New("update signature verification failed");
      return *failure_;
    }
    body_.append(piece);
    return util::Ok();
  }
  const std::optional<util::Error>& failure() const { return failure_; }
  const std::string& body() const { return body_; }

 private:
  std::string body_;
  std::optional<util::Error> failure_;
};

// The signature's address: ".sig" added to the path of the archive's URL.
std::string signatureUrl(std::string_view url) {
  // A query or fragment stays behind the suffix: "/r/update.zip?v=2" becomes
  // "/r/update.zip.sig?v=2".
  size_t end = url.find_first_of("?#");
  if (end == std::string_view::npos) return std::string(url) + ".sig";
  return std::string(url.substr(0, end)) + ".sig" + std::string(url.substr(end));
}

// Verifies the staged archive against the signature without reading it into
// memory: the file is mapped.
util::Status verifyStaged(const fs::path& archive, const std::vector<Bytes>& keys,
                          ByteView signature) {
  // Also the prefix of the system errors below, so every failure here starts with the same words.
  const util::Error refused = util::Error::New("update signature verification failed");
  Fd f;
  f.fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0)
    return util::Error::Wrap(util::SysError("open " + archive.string(), errno), refused.Message());
  struct stat st {};
  if (::fstat(f.fd, &st) != 0)
    return util::Error::Wrap(util::SysError("stat " + archive.string(), errno), refused.Message());
  size_t size = static_cast<size_t>(st.st_size);
  // mmap refuses a length of zero, so an empty file is checked as an empty view instead.
  if (size == 0) return VerifyRelease(keys, {}, signature) ? util::Ok() : util::Status(refused);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, f.fd, 0);
  if (map == MAP_FAILED)
    return util::Error::Wrap(util::SysError("mmap " + archive.string(), errno), refused.Message());
  // The result is kept in a variable because the mapping has to last until the check has read it.
  bool ok = VerifyRelease(keys, ByteView(static_cast<const uint8_t*>(map), size), signature);
  ::munmap(map, size);
  return ok ? util::Ok() : util::Status(refused);
}

// zip_open reports a failure as a bare code, as there is no archive to ask. The message belongs to
// `ze`, so the error is built before zip_error_fini.
util::Error zipError(int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  util::Error e = util::Error::New(zip_error_strerror(&ze));
  zip_error_fini(&ze);
  return e;
}

struct ZipArchive {
  zip_t* z = nullptr;
  ~ZipArchive() {
    if (z) zip_discard(z);
  }
};

// Has to be closed before its archive is discarded; Apply declares it after the ZipArchive, so it
// is destroyed first.
struct ZipFile {
  zip_file_t* f = nullptr;
  ~ZipFile() {
    if (f) zip_fclose(f);
  }
};

// The last element of an entry name (entries use '/'); empty for folders.
std::string_view baseName(std::string_view entry) {
  // "bin/tool" gives "tool", "tool" gives itself, and "bin/" gives an empty view, since a start
  // equal to the length is valid for substr.
  size_t slash = entry.rfind('/');
  return slash == std::string_view::npos ? entry : entry.substr(slash + 1);
}

// Copies the entry into `<exe>.update`; returns the bytes written. The file
// is removed on failure.
util::Result<uint64_t> writeUpdate(zip_file_t* entry, const fs::path& update) {
  Fd out;
  out.fd = ::open(update.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0755);
  if (out.fd < 0) {
    return util::Error::Wrap(util::SysError("open " + update.string(), errno),
                             "write new executable");
  }
  // Armed only after the open succeeded, so a failed open removes nothing.
  RemoveOnExit removeOnFailure{update};
  auto failed = [&](util::Error e) { return util::Error::Wrap(e, "write new executable"); };
  // An existing file keeps its mode through O_TRUNC; the new one must run.
  if (::fchmod(out.fd, 0755) != 0) return failed(util::SysError("chmod " + update.string(), errno));
  std::string buf(64u << 10, '\0');
  uint64_t total = 0;
  for (;;) {
    // Read until it answers 0, because libzip compares the entry's checksum on reaching the end
    // and reports a mismatch as a negative result.
    zip_int64_t n = zip_fread(entry, buf.data(), buf.size());
    if (n < 0) return failed(util::Error::New(zip_file_strerror(entry)));
    if (n == 0) break;
    LS_TRY_STATUS([&]() -> util::Status {
      auto st = writeAll(out.fd, buf.data(), static_cast<size_t>(n), update);
      return st ? st : util::Status(failed(st.error()));
    }());
    total += static_cast<uint64_t>(n);
  }
  // Synced before it replaces the executable, so a crash after the rename
  // cannot leave a truncated program behind.
  if (::fsync(out.fd) != 0) return failed(util::SysError("sync " + update.string(), errno));
  // Taken out of `out` so that the result of close can be checked without the destructor closing
  // it again.
  int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) return failed(util::SysError("close " + update.string(), errno));
  removeOnFailure.path.clear();
  return total;
}

// Makes the renames themselves durable, as they are changes to the folder. Failures are ignored:
// the swap has already happened by then.
void syncDir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

// An error before the first rename leaves the executable as it was; one from the relaunch leaves
// the new one installed. On success Apply returns to its caller and does not end the current
// process.
util::Status Apply(const util::Context& ctx, std::string_view url, const ApplyOptions& opts) {
  if (url.empty()) return util::Error::New("no download URL configured");
  const std::vector<Bytes>& keys = opts.releaseKeys ? *opts.releaseKeys : BuildReleaseKeys();
  if (keys.empty()) return util::Error::New("updates refused: no release key in this build");

  fs::path exe = opts.executable;
  if (exe.empty()) {
    auto running = platform::ExecutablePath();
    if (!running) return util::Error::Wrap(running.error(), "determine running executable");
    exe = *running;
  }
  std::error_code ec;
  // Resolves symbolic links, so the renames below act on the real file and not on a link to it.
  exe = fs::canonical(exe, ec);
  if (ec) {
    return util::Error::Wrap(util::SysError("resolve " + opts.executable.string(), ec.value()),
                             "resolve executable path");
  }
  const fs::path dir = exe.parent_path();
  const std::string name = exe.filename().string();
  fs::path cwd = fs::current_path(ec);
  if (ec)
    return util::Error::Wrap(util::SysError("getwd", ec.value()), "determine working directory");

  // One limit spans both downloads: time spent on the archive is no longer there for the
  // signature.
  auto [dlCtx, cancel] = util::WithTimeout(ctx, opts.downloadLimit);

  // Download the archive straight into the staging file.
  RemoveOnExit staged;
  ArchiveSink archive(dir, staged);
  {
    http::ClientOptions copts;
    copts.sink = &archive;
    copts.maxResponseBytes = opts.maxArchiveBytes;
    auto res = http::Do(dlCtx, http::ClientRequest{"GET", std::string(url), {}, ""}, copts);
    // The sink's own error comes first, as it names the real cause; `res` covers what the client
    // met by itself.
    if (archive.failure()) return *archive.failure();
    if (!res) {
      return util::Error::Wrap(res.error(),
                               archive.began() ? "save update download" : "download update");
    }
    LS_TRY_STATUS(archive.Close());
  }

  // Nothing unpacks before the release key has vouched for these bytes.
  {
    SmallSink sig;
    http::ClientOptions copts;
    copts.sink = &sig;
    // One byte more than SmallSink accepts, so a body just over the limit gets as far as the sink
    // and its refusal.
    copts.maxResponseBytes = kMaxSignatureFileBytes + 1;
    auto res = http::Do(dlCtx, http::ClientRequest{"GET", signatureUrl(url), {}, ""}, copts);
    if (sig.failure()) return *sig.failure();
    if (!res) return util::Error::Wrap(res.error(), "download update signature");
    auto signature = ParseSignatureFile(sig.body());
    if (!signature) return util::Error::New("update signature verification failed");
    LS_TRY_STATUS(verifyStaged(archive.path(), keys, *signature));
  }

  ZipArchive zip;
  int zerr = 0;
  zip.z = zip_open(archive.path().c_str(), ZIP_RDONLY, &zerr);
  if (!zip.z) return util::Error::Wrap(zipError(zerr), "open downloaded update as zip");

  zip_int64_t count = zip_get_num_entries(zip.z, 0);
  zip_int64_t found = -1;
  // Stops at the first match: for "tool", the entries "README", "bin/TOOL", "tool" give index 1.
  for (zip_int64_t i = 0; i < count && found < 0; ++i) {
    const char* entry = zip_get_name(zip.z, static_cast<zip_uint64_t>(i), 0);
    if (!entry) continue;
    // Folder entries ("lodestash/") have an empty last element and never match.
    std::string_view base = baseName(entry);
    if (!base.empty() && util::EqualFoldAscii(base, name)) found = i;
  }
  if (found < 0) return util::Errorf("downloaded update doesn't contain {}", name);

  ZipFile entry;
  entry.f = zip_fopen_index(zip.z, static_cast<zip_uint64_t>(found), 0);
  if (!entry.f) {
    return util::Error::Wrap(util::Error::New(zip_strerror(zip.z)),
                             fmt::format("read {} from downloaded update", name));
  }
  fs::path update = exe;
  // Appends to the file name without a separator, giving "/opt/app/tool.update" for
  // "/opt/app/tool". Being in the same folder, it can be renamed over the executable in one step.
  update += ".update";
  LS_TRY(uint64_t written, writeUpdate(entry.f, update));
  // writeUpdate has succeeded and let go of the file, so it is removed here by hand.
  if (written < kMinExecutableBytes) {
    ::unlink(update.c_str());
    return util::Errorf("downloaded executable looks truncated ({} bytes)", written);
  }

  fs::path old = exe;
  old += ".old";
  ::unlink(old.c_str());
  if (::rename(exe.c_str(), old.c_str()) != 0) {
    // Saved first, because the cleanup call may overwrite errno.
    int err = errno;
    ::unlink(update.c_str());
    return util::Error::Wrap(util::SysError("rename " + exe.string() + " " + old.string(), err),
                             "replace running executable");
  }
  // Between the two renames no file stands at the executable's path, so a failure here moves the
  // old one back.
  if (::rename(update.c_str(), exe.c_str()) != 0) {
    int err = errno;
    ::rename(old.c_str(), exe.c_str());
    return util::Error::Wrap(util::SysError("rename " + update.string() + " " + exe.string(), err),
                             "install new executable");
  }
  syncDir(dir);

  platform::ProcessSpec process;
  process.program = exe;
  auto args = platform::CommandLineArgs();
  if (!args) return util::Error::Wrap(args.error(), "relaunch updated app");
  process.args = std::move(*args);
  process.workingDir = cwd;
  process.env = platform::Environment();
  // Added to the inherited variables, so the new process can tell that an update started it.
  process.env.push_back("LODESTASH_SELFUPDATE=1");
  // A launch hook takes the place of the real process start.
  if (opts.launch) {
    auto st = opts.launch(process);
    if (!st) return util::Error::Wrap(st.error(), "relaunch updated app");
  } else {
    auto pid = platform::StartProcess(process);
    if (!pid) return util::Error::Wrap(pid.error(), "relaunch updated app");
  }
  return util::Ok();
}

}  // namespace lodestash::selfupdate
