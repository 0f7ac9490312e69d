// The box's own routes: its status, the provider and cache settings, the
// free disk space, and the browser's debug log.
#include "node/status.h"
#include "platform/platform.h"
#include "webui/respond.h"
#include "webui/server.h"

namespace lodestash::webui {

namespace {

// A browser's debug message: the most of a request read, and of the
// message logged.
constexpr size_t kMaxBrowserLogBodyBytes = 1u << 20;
// 8192 bytes, counted before the truncation note is added, so a cut message is at most 8207 bytes.
constexpr size_t kMaxBrowserLogBytes = 8u << 10;

// Asks the node anew, so a handler that has just changed a setting answers with the status after
// the change.
void writeStatus(http::ResponseWriter& w, node::Node& n) {
  writeJSONText(w, 200, node::EncodeStatus(n.Status()));
}

}  // namespace

void Server::handleStatus(const util::Context&, http::ResponseWriter& w, http::Request&) {
  auto n = requireNode(w);
  if (!n) return;
  writeStatus(w, *n);
}

// Nothing is changed until the checks here have passed; both settings are then handed to the node
// in one call.
void Server::handleProviderConfig(const util::Context& ctx, http::ResponseWriter& w,
                                  http::Request& r) {
  auto n = requireNode(w);
  if (!n) return;
  auto body = readJSONBody(ctx, w, r);
  if (!body) return;
  bool enabled = false;
  int64_t capacity = 0;
  // The || stops at the first member that fails, so the second is not tried after it.
  if (!member(w, util::json::GetBool(*body, "enabled"), enabled) ||
      !member(w, util::json::GetInt(*body, "capacity_bytes"), capacity)) {
    return;
  }
  // Must come before the cast to uint64_t below: -1 would turn into 18446744073709551615 and be
  // reported as too large for the disk.
  if (capacity < 0) {
    return writeErrorCode(w, 400, "capacity_invalid", "capacity bytes must be >= 0");
  }
  // Turning the provider off skips the disk check, so it works even with less free space than the
  // number sent.
  if (enabled) {
    // When the free space cannot be read the box is trusted with the number.
    auto free = platform::FreeDiskSpace(dir_);
    // A capacity equal to the free space passes.
    if (free && *free < static_cast<uint64_t>(capacity)) {
      return writeErrorCode(
          w, 400, "capacity_exceeds_disk",
          fmt::format("requested capacity ({} bytes) exceeds available disk space ({} bytes)",
                      capacity, *free));
    }
  }
  if (auto st = n->SetProviderCapacity(enabled, capacity); !st) {
    return writeError(w, 400, st.error());
  }
  writeStatus(w, *n);
}

void Server::handleSetCacheRetention(const util::Context& ctx, http::ResponseWriter& w,
                                     http::Request& r) {
  auto n = requireNode(w);
  if (!n) return;
  auto body = readJSONBody(ctx, w, r);
  if (!body) return;
  int64_t days = 0;
  if (!member(w, util::json::GetInt(*body, "days"), days)) return;
  // No range is checked here; the node decides which values it takes, and a refusal answers 400.
  if (auto st = n->SetCacheRetentionDays(days); !st) return writeError(w, 400, st.error());
  writeStatus(w, *n);
}

void Server::handleClearCache(const util::Context&, http::ResponseWriter& w, http::Request&) {
  auto n = requireNode(w);
  if (!n) return;
  auto res = n->ClearLocalCache();
  if (!res) return writeError(w, 500, res.error());
  util::json::Writer j;
  j.BeginObject()
      .Key("evicted_chunks")
      .Int(res->evicted)
      .Key("freed_bytes")
      .Int(res->freedBytes)
      .EndObject();
  writeJSON(w, 200, j);
}

// Works without a node: only dir_ is consulted.
void Server::handleDiskSpace(const util::Context&, http::ResponseWriter& w, http::Request&) {
  auto free = platform::FreeDiskSpace(dir_);
  if (!free) return writeError(w, 500, free.error());
  util::json::Writer j;
  j.BeginObject().Key("free_bytes").Int(static_cast<int64_t>(*free)).EndObject();
  writeJSON(w, 200, j);
}

void Server::handleBrowserLog(const util::Context& ctx, http::ResponseWriter& w, http::Request& r) {
  auto text = http::ReadBody(ctx, r, kMaxBrowserLogBodyBytes);
  std::string message;
  // An unreadable body, bad JSON and a missing message all leave message empty and end in the one
  // 400 below.
  if (text) {
    auto v = util::json::Parse(*text);
    if (v) {
      auto m = util::json::GetString(*v, "message");
      if (m) message = std::move(*m);
    }
  }
  if (message.empty()) return writeError(w, 400, "message is required");
  // One log line stays a line's length, whatever the page sends.
  if (message.size() > kMaxBrowserLogBytes) {
    // The loop steps back over UTF-8 continuation bytes (10xxxxxx) so that the cut falls before a
    // character. With é at bytes 8191 and 8192, keep goes from 8192 to 8191 and the whole é is
    // dropped.
    size_t keep = kMaxBrowserLogBytes;
    while (keep > 0 && (static_cast<unsigned char>(message[keep]) & 0xC0) == 0x80) --keep;
    message.resize(keep);
    message += "... (truncated)";
  }
  log_("DEBUG BROWSER: {}", message);
  w.WriteHeader(204);
}

}  // namespace lodestash::webui
