// The space's files: upload (a multipart form streamed into the box),
// deletion, bringing a file back to local disk, publishing the space's
// index, and reading a file back as a download or for viewing in the
// browser (with byte ranges).
#include "client/status.h"
#include "http/body.h"
#include "http/content_type.h"
#include "http/frame_options.h"
#include "http/multipart.h"
#include "http/serve_content.h"
#include "util/format.h"
#include "webui/respond.h"
#include "webui/server.h"
#include "webui/upload_path.h"

namespace lodestash::webui {

namespace {

constexpr util::Duration kPublishTimeout = 30s;
constexpr util::Duration kDeleteTimeout = 120s;
constexpr util::Duration kSyncToLocalTimeout = 300s;
constexpr util::Duration kDownloadTimeout = 60s;
// The most of a "path" form field that is read.
constexpr size_t kMaxPathFieldBytes = 4096;

void writePathRequired(http::ResponseWriter& w) {
  writeErrorCode(w, 400, "path_required", "path is required");
}

bool isBlank(std::string_view s) {
  return s.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos;
}

// The file part of an upload as the client's byte source. Reads end with
// the request's context; a body cut off before the part's end fails
// (ErrUnexpectedEnd), so a dropped upload is never stored as a whole file.
class PartSource final : public client::ByteSource {
 public:
  PartSource(const util::Context& ctx, http::BodyReader& part) : ctx_(ctx), part_(part) {}
  util::Result<size_t> Read(std::span<uint8_t> buf) override {
    auto n = part_.Read(ctx_, buf);
    if (!n && util::Is(n.error(), http::ErrEndOfBody)) return client::ErrEOF;
    return n;
  }

 private:
  const util::Context& ctx_;
  http::BodyReader& part_;
};

// Reads at most `max` bytes of a part; the rest is skipped with the part.
util::Result<std::string> readField(const util::Context& ctx, http::BodyReader& part, size_t max) {
  std::string out(max, '\0');
  size_t got = 0;
  while (got < max) {
    auto n = part.Read(ctx, std::span(reinterpret_cast<uint8_t*>(out.data()) + got, max - got));
    if (!n) {
      if (util::Is(n.error(), http::ErrEndOfBody)) break;
      return n.error();
    }
    got += *n;
  }
  out.resize(got);
  return out;
}

// A download's bytes into the answer. The head (length, type, file name)
// is set on the first write, so a fetch that fails before its first byte
// can still be answered with an error.
class DownloadSink final : public client::ByteSink {
 public:
  DownloadSink(http::ResponseWriter& w, int64_t size, std::string_view fileName)
      : w_(w), size_(size), fileName_(fileName) {}
  void Begin() {
    if (started_) return;
    started_ = true;
    w_.SetHeader("Content-Length", std::to_string(size_));
    w_.SetHeader("Content-Type", "application/octet-stream");
    w_.SetHeader("Content-Disposition", "attachment; filename=" + util::Quote(fileName_));
    w_.WriteHeader(200);
  }
  util::Status Write(ByteView data) override {
    Begin();
    return w_.Write(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  }
  bool started() const { return started_; }

 private:
  http::ResponseWriter& w_;
  int64_t size_;
  std::string fileName_;
  bool started_ = false;
};

// A stored file as random-access content for ServeContent.
class ReaderSource final : public http::ContentSource {
 public:
  explicit ReaderSource(std::shared_ptr<client::FileReader> r) : r_(std::move(r)) {}
  uint64_t Size() const override { return static_cast<uint64_t>(r_->Size()); }
  util::Result<size_t> ReadAt(const util::Context&, uint64_t offset,
                              std::span<uint8_t> buf) override {
    // The reader's reads end with the request's context, given at open.
    LS_TRY_STATUS(statusOf(r_->Seek(static_cast<int64_t>(offset), 0)));
    auto n = r_->Read(buf);
    if (!n) {
      failed_ = true;
      if (util::Is(n.error(), client::ErrEOF)) {
        return util::Errorf("file ended at {} of {} bytes", offset, r_->Size());
      }
      return n.error();
    }
    ++reads_;
    return n;
  }
  // True when reads were tried and none succeeded: nothing went out yet.
  bool failedFirst() const { return failed_ && reads_ == 0; }
  void resetCounts() { reads_ = 0, failed_ = false; }

 private:
  template <class T>
  static util::Status statusOf(const util::Result<T>& r) {
    return r ? util::Ok() : util::Status(r.error());
  }
  std::shared_ptr<client::FileReader> r_;
  int64_t reads_ = 0;
  bool failed_ = false;
};

// The content type of a file: its extension's, else sniffed from its first
// bytes.
util::Result<std::string> viewContentType(const util::Context& ctx, const std::string& path,
                                          ReaderSource& src) {
  std::string type = http::TypeByExtension(path);
  if (!type.empty()) return type;
  std::string head(std::min<uint64_t>(http::kSniffLen, src.Size()), '\0');
  size_t got = 0;
  while (got < head.size()) {
    LS_TRY(size_t n,
           src.ReadAt(ctx, got,
                      std::span(reinterpret_cast<uint8_t*>(head.data()) + got, head.size() - got)));
    got += n;
  }
  return http::DetectContentType(head);
}

}  // namespace

void Server::handleSpaceUpload(const util::Context& ctx, http::ResponseWriter& w,
                               http::Request& r) {
  auto n = requireNode(w);
  if (!n) return;
  auto boundary = http::MultipartBoundary(r.Header("Content-Type"));
  if (!boundary) return writeError(w, 400, boundary.error());

  http::MultipartReader mr(*r.body, *boundary);
  std::string target;
  http::MultipartPart* file = nullptr;
  for (;;) {
    auto part = mr.NextPart(ctx);
    if (!part) {
      if (util::Is(part.error(), http::ErrEndOfBody)) break;
      return writeError(w, 400, part.error());
    }
    const std::string& name = (*part)->FormName();
    if (name == "path") {
      auto text = readField(ctx, **part, kMaxPathFieldBytes);
      if (!text) return writeError(w, 400, text.error());
      target = sanitizeUploadPath(*text);
    } else if (name == "file" && !(*part)->FileName().empty()) {
      file = *part;
      break;
    }
  }
  if (!file) return writeErrorCode(w, 400, "no_file_uploaded", "no file uploaded");
  if (target.empty()) target = sanitizeUploadPath(lastPathElement(file->FileName()));
  // A file name such as ".." names no place in the space.
  if (target.empty()) {
    return writeError(w, 400, fmt::format("invalid file name {}", util::Quote(file->FileName())));
  }

  PartSource src(ctx, *file);
  // Includes the multipart framing: a little more than the file.
  int64_t sizeHint = r.contentLength ? static_cast<int64_t>(*r.contentLength) : 0;
  auto st = n->UploadFile(ctx, target, src, sizeHint);
  if (!st) return writeUploadErr(w, st.error());
  writeJSONText(w, 200, client::EncodeFileStatus(*st));
}

void Server::handleSyncMetadata(const util::Context& ctx, http::ResponseWriter& w, http::Request&) {
  auto n = requireNode(w);
  if (!n) return;
  if (auto st = n->PublishRootIndexNow(within(ctx, kPublishTimeout)); !st) {
    return writeError(w, 500, st.error());
  }
  writeOK(w);
}

void Server::handleDelete(const util::Context& ctx, http::ResponseWriter& w, http::Request& r) {
  auto n = requireNode(w);
  if (!n) return;
  auto body = readJSONBody(ctx, w, r);
  if (!body) return;
  std::string path;
  bool isFolder = false;
  if (!member(w, util::json::GetString(*body, "path"), path) ||
      !member(w, util::json::GetBool(*body, "is_folder"), isFolder)) {
    return;
  }
  if (isBlank(path)) return writePathRequired(w);
  const util::Context dctx = within(ctx, kDeleteTimeout);
  if (isFolder) {
    auto deleted = n->DeleteFolder(dctx, path);
    if (!deleted) return writeError(w, 500, deleted.error());
    util::json::Writer j;
    j.BeginObject().Key("deleted").Int(*deleted).EndObject();
    return writeJSON(w, 200, j);
  }
  if (auto st = n->DeleteFile(dctx, path); !st) return writeError(w, 500, st.error());
  writeOK(w);
}

void Server::handleSyncToLocal(const util::Context& ctx, http::ResponseWriter& w,
                               http::Request& r) {
  auto n = requireNode(w);
  if (!n) return;
  auto body = readJSONBody(ctx, w, r);
  if (!body) return;
  std::string path;
  if (!member(w, util::json::GetString(*body, "path"), path)) return;
  if (isBlank(path)) return writePathRequired(w);
  if (auto st = n->SyncFileToLocal(within(ctx, kSyncToLocalTimeout), path); !st) {
    return writeError(w, 500, st.error());
  }
  writeOK(w);
}

void Server::handleDownload(const util::Context& ctx, http::ResponseWriter& w, http::Request& r) {
  auto n = requireNode(w);
  if (!n) return;
  const std::string path = r.Query().Get("path");
  if (path.empty()) return writePathRequired(w);
  auto size = n->FileSize(path);
  if (!size) return writeError(w, 404, size.error());

  DownloadSink sink(w, *size, lastPathElement(path));
  if (r.method == "HEAD") return sink.Begin();  // the same head, without reading the file
  auto st = n->Fetch(within(ctx, kDownloadTimeout), path, sink);
  if (!st) {
    if (!sink.started()) return writeError(w, 500, st.error());
    // The head is out: the browser sees a body shorter than announced.
    log_("webui: download {} failed: {}", path, st.error());
    return;
  }
  sink.Begin();  // an empty file writes no bytes
}

void Server::handleView(const util::Context& ctx, http::ResponseWriter& w, http::Request& r) {
  auto n = requireNode(w);
  if (!n) return;
  const std::string path = r.Query().Get("path");
  if (path.empty()) return writePathRequired(w);
  auto reader = n->OpenFile(ctx, path);
  if (!reader) return writeError(w, 404, reader.error());

  ReaderSource src(std::move(*reader));
  auto type = viewContentType(ctx, path, src);
  if (!type) return writeError(w, 500, type.error());
  src.resetCounts();
  // Files in the space come from anywhere. Shown from this origin, a page
  // or image with script would run with the UI's rights (unlock, delete,
  // update): such content is shown in a sandbox of its own origin, and no
  // content is ever re-sniffed into a more dangerous type. The page shows
  // documents in a frame of its own, so this origin (only) may frame them.
  w.SetHeader("X-Content-Type-Options", "nosniff");
  http::SetFrameAncestors(w, http::FrameAncestors::kSelf,
                          http::IsActiveContentType(*type) ? "sandbox" : "");
  auto st = http::ServeContent(ctx, w, r, *type, src);
  if (!st) {
    if (src.failedFirst()) return writeError(w, 500, st.error());
    // A browser drops range requests all the time (seeking in a video);
    // only a failure on our side is worth a line.
    if (!ctx.Done()) log_("webui: view {} failed: {}", path, st.error());
  }
}

}  // namespace lodestash::webui
