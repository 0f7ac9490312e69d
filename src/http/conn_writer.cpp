/*
 * Turns a handler's header and body calls into one HTTP answer and decides whether the connection
 * may carry another request. Write keeps body bytes in pending_ until they outgrow the hold-back
 * limit, or until Flush or Finish asks for the head. Then commit runs, once per answer: it settles
 * the unread request body, picks the framing and sends the head with what was held. Later writes
 * go through writeBody to send, which remembers a failure in failed_ and ends the request's
 * context. Finish comes last and reads the outcome from close_, aborted_ and the byte counts.
 */
#include "http/conn_writer.h"

#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>
#include <array>
#include <charconv>
#include <ctime>

namespace lodestash::http::detail {

namespace bhttp = boost::beast::http;

namespace {

// Answers up to this size go out whole, with a Content-Length.
constexpr size_t kHoldBackBytes = 64u << 10;
// What is left of a request body after its handler is read and dropped up
// to this much to keep the connection; a longer rest closes it instead.
constexpr uint64_t kMaxDrainBytes = 256u << 10;

}  // namespace

std::string HttpDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

namespace {

bool bodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

// Accepts digits only, up to the very end: "12" gives 12, while "12a", "-1" and a value over 64
// bits give nothing. Callers then go on as if no length had been declared.
std::optional<uint64_t> parseLength(std::string_view v) {
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return n;
}

bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    auto item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (EqualFold(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

ConnWriter::ConnWriter(PollStream& stream, ConnBody& body, util::Context requestCtx,
                       util::Context ioCtx, util::CancelFunc cancel, ConnWriterOptions opts)
    : stream_(stream),
      body_(body),
      ctx_(std::move(requestCtx)),
      ioCtx_(std::move(ioCtx)),
      cancel_(std::move(cancel)),
      opts_(std::move(opts)) {}

void ConnWriter::SetHeader(std::string_view name, std::string value) {
  if (committed_) return;
  for (auto& [k, v] : headers_) {
    if (EqualFold(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers_.emplace_back(std::string(name), std::move(value));
}

std::string ConnWriter::GetHeader(std::string_view name) const {
  for (const auto& [k, v] : headers_) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

void ConnWriter::WriteHeader(int status) {
  if (statusSet_) return;
  statusSet_ = true;
  status_ = status >= 100 && status <= 999 ? status : 500;
}

util::Status ConnWriter::Write(std::string_view data) {
  if (failed_) return *failed_;
  WriteHeader(200);
  if (data.empty()) return util::Ok();
  if (!bodyAllowed(status_)) return ErrBodyNotAllowed;
  if (!declared_ && !committed_) {
    std::string cl = GetHeader("Content-Length");
    if (!cl.empty()) declared_ = parseLength(cl);
  }
  // The whole piece is refused, not just its excess: with 10 declared and 8 written, a piece of 3
  // sends nothing and written_ stays 8.
  if (declared_ && written_ + data.size() > *declared_) {
    close_ = true;
    return ErrContentLength;
  }
  written_ += data.size();
  if (opts_.head) return util::Ok();  // counted for the Content-Length only
  if (!committed_) {
    // With 60 KiB held, a piece of 4 KiB still fits. One of 5 KiB makes commit send the head and
    // the held bytes first, and the piece follows them, which keeps the order.
    if (pending_.size() + data.size() <= kHoldBackBytes) {
      pending_.append(data);
      return util::Ok();
    }
    if (auto st = commit(false); !st) return st;
  }
  return writeBody(data);
}

util::Status ConnWriter::Flush() {
  if (failed_) return *failed_;
  if (committed_) return util::Ok();
  WriteHeader(200);
  return commit(false);
}

// Decides, before the head goes out, what happens to a body the handler did
// not read to its end; false when the connection must close.
bool ConnWriter::settleBody() {
  if (body_.Done()) return true;
  bool keep = !body_.Failed() && !body_.ContinueOwed();
  if (keep) {
    // When no length is known the first test passes, and the limit given to Discard bounds the
    // reading. With 300 KiB known to be left, Discard is not called and the connection closes.
    auto left = body_.Remaining();
    keep = !(left && *left > kMaxDrainBytes) && body_.Discard(ctx_, kMaxDrainBytes);
  }
  body_.Close();
  return keep;
}

util::Status ConnWriter::commit(bool final) {
  // Set before anything can fail, so that after a broken send Fail does not start a second answer.
  committed_ = true;
  if (!declared_) {
    std::string cl = GetHeader("Content-Length");
    if (!cl.empty()) declared_ = parseLength(cl);
  }
  if (!opts_.keepAlive || hasToken(GetHeader("Connection"), "close") ||
      (opts_.serverClosing && opts_.serverClosing())) {
    close_ = true;
  }
  if (!settleBody()) close_ = true;

  bool allowed = bodyAllowed(status_);
  std::optional<uint64_t> length;
  if (!allowed) {
    framing_ = Framing::kNone;
  } else if (opts_.head) {
    framing_ = Framing::kNone;
    if (declared_) {
      length = declared_;
    } else if (final && written_ > 0) {
      // The count is complete only in the final call. A count of zero is left out, because a
      // handler may skip writing for HEAD and the length of the GET body is then unknown.
      length = written_;
    }
  } else if (declared_) {
    framing_ = Framing::kLength;
    length = declared_;
  } else if (final) {
    framing_ = Framing::kLength;
    length = pending_.size();
  } else if (opts_.version >= 11) {
    // The length is still open here. HTTP/1.1 can mark the end with chunks; an older client learns
    // it from the close.
    framing_ = Framing::kChunked;
  } else {
    framing_ = Framing::kUntilClose;
    close_ = true;
  }

  // The head: the handler's headers in the order it set them, then the ones
  // the server adds (the order the answers have always had on the wire).
  std::string head =
      fmt::format("HTTP/1.1 {} {}\r\n", status_,
                  std::string_view(bhttp::obsolete_reason(static_cast<bhttp::status>(status_))));
  for (const auto& [k, v] : headers_) {
    // These three are written below from the framing and close_, which the handler's own values
    // could contradict. Its "Connection: close" is already part of close_.
    if (EqualFold(k, "Content-Length") || EqualFold(k, "Transfer-Encoding") ||
        EqualFold(k, "Connection")) {
      continue;
    }
    head += k;
    head += ": ";
    head += v;
    head += "\r\n";
  }
  if (GetHeader("Date").empty()) head += "Date: " + HttpDate() + "\r\n";
  bool someBody = opts_.head ? written_ > 0 : !pending_.empty();
  if (allowed && someBody && GetHeader("Content-Type").empty()) {
    head += "Content-Type: text/plain; charset=utf-8\r\n";
  }
  if (close_) head += "Connection: close\r\n";
  if (length) {
    head += fmt::format("Content-Length: {}\r\n", *length);
  } else if (framing_ == Framing::kChunked) {
    head += "Transfer-Encoding: chunked\r\n";
  }
  head += "\r\n";

  std::string body = std::move(pending_);
  pending_.clear();
  // An empty body must not become a chunk, because a chunk of size 0 marks the end of the body.
  if (body.empty() || framing_ == Framing::kNone) return send(head);
  sent_ += body.size();
  if (framing_ == Framing::kChunked) {
    head += fmt::format("{:x}\r\n", body.size());
    return send(head, body, "\r\n");
  }
  return send(head, body);
}

util::Status ConnWriter::writeBody(std::string_view data) {
  switch (framing_) {
    case Framing::kNone:
      return util::Ok();
    case Framing::kLength:
    case Framing::kUntilClose:
      sent_ += data.size();
      return send(data);
    case Framing::kChunked: {
      std::string size = fmt::format("{:x}\r\n", data.size());
      sent_ += data.size();
      return send(size, data, "\r\n");
    }
  }
  return util::Ok();
}

util::Status ConnWriter::send(std::string_view a, std::string_view b, std::string_view c) {
  if (failed_) return *failed_;
  if (ioCtx_.Done()) {  // the server stopped waiting: nothing more goes out
    failed_ = *ioCtx_.Err();
    close_ = aborted_ = true;
    if (cancel_) cancel_();
    return *failed_;
  }
  // The stream keeps these functions after the call, so they hold copies of the context and the
  // limit and do not refer to the writer.
  stream_.wakeFd = [ctx = ioCtx_] { return ctx.WakeFd(); };
  stream_.timeoutMs = [ctx = ioCtx_, limit = opts_.writeTimeoutMs] {
    // Negative means no limit on that side. A context with 5000 ms left and a limit of 30000 waits
    // 5000; without a context deadline it waits 30000.
    int t = ctx.PollTimeoutMs();
    return limit < 0 ? t : t < 0 ? limit : std::min(t, limit);
  };
  std::array<boost::asio::const_buffer, 3> bufs = {boost::asio::buffer(a.data(), a.size()),
                                                   boost::asio::buffer(b.data(), b.size()),
                                                   boost::asio::buffer(c.data(), c.size())};
  boost::system::error_code ec;
  boost::asio::write(stream_, bufs, ec);
  if (!ec) return util::Ok();
  // The client is gone or stalled: nothing more goes out, and the request's
  // context ends so that the handler stops its work.
  if (ioCtx_.Done()) {
    // The context is asked first, since its end can be what broke the write, and the handler then
    // gets that reason.
    failed_ = *ioCtx_.Err();
  } else if (ec == boost::asio::error::timed_out) {
    failed_ = util::Error::New("http: write timed out");
  } else {
    failed_ = util::Errorf("http: write: {}", ec.message());
  }
  close_ = true;
  aborted_ = true;
  if (cancel_) cancel_();
  return *failed_;
}

bool ConnWriter::Finish() {
  if (failed_) return false;
  if (!committed_) {
    WriteHeader(200);
    if (!commit(true)) return false;
  } else if (aborted_) {
    // Fail cut this answer off. Sending the last chunk now would make it look complete to the
    // client.
    return false;
  } else if (framing_ == Framing::kChunked) {
    if (!send("0\r\n\r\n")) return false;
  }
  if (framing_ == Framing::kUntilClose) return false;
  // A body shorter than its declared length can only end with the connection.
  if (framing_ == Framing::kLength && declared_ && sent_ < *declared_) return false;
  return !close_;
}

// Must run before Finish, which sends the 500 if it is still held back. Without the resets
// WriteHeader would keep the handler's status, and the error text would be measured against the
// handler's Content-Length. close_ stays set, so the new head announces the close.
void ConnWriter::Fail() {
  close_ = true;
  if (committed_) {
    aborted_ = true;
    return;
  }
  headers_.clear();
  pending_.clear();
  written_ = 0;
  declared_.reset();
  statusSet_ = false;
  failed_.reset();
  WritePlainError(*this, 500, "500 Internal Server Error");
}

}  // namespace lodestash::http::detail
