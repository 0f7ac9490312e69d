// HTTP layer throughput on loopback, each figure beside raw TCP measured in
// the same run (the ceiling any HTTP framing can reach here):
//   http_bench [MiB]   (default 256)
//     tcp        raw socket to socket
//     download   ServeContent over a generated source, read by a raw client
//     range      the same through a single "bytes=1-" range (206)
//     upload     a multipart/form-data file part read by MultipartReader
//     chunked    an upload with chunked transfer coding read by ReadAll-like
//                loop through the body reader
//     json       small keep-alive requests per second (ReadBody + a JSON
//                answer, the center's route shape)
// Output: one JSON line per figure, with the ratio to tcp where it applies.
//
// bench-deps: lodestash_http lodestash_util
// bench-main: own
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "http/multipart.h"
#include "http/router.h"
#include "http/serve_content.h"
#include "http/server.h"

using namespace lodestash;
using Clock = std::chrono::steady_clock;

namespace {

// Opens a blocking connection to a loopback port and aborts the run if that fails. The caller
// closes the descriptor.
int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) std::abort();
  // Without TCP_NODELAY the kernel may hold back a small write while earlier data is
  // unacknowledged, and that wait would show up in the figures.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

// send may take only part of the data, so the view is moved forward until nothing is left.
// MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE, and any error aborts
// the run.
void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) std::abort();
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads until the peer closes; returns the bytes seen.
uint64_t drain(int fd) {
  // Static storage keeps 256 KiB off the stack, and thread_local gives the reader thread in rawTcp
  // a buffer of its own.
  static thread_local char buf[1 << 18];
  uint64_t total = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    // Only a close or an error ends the loop, so HTTP requests read through here must ask for
    // "Connection: close"; on a kept-alive connection this would go on waiting.
    if (n <= 0) return total;
    total += static_cast<uint64_t>(n);
  }
}

// The unit is 2^20 bytes per second: 268435456 bytes in 0.5 s give 512.
double mbps(uint64_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / (1 << 20) / std::chrono::duration<double>(d).count();
}

// Generated content, as cheap to produce as a copy from memory: the
// figures are the HTTP layer's, not a source's.
class Generated final : public http::ContentSource {
 public:
  // The pattern is twice the 1 MiB that ReadAt copies at most, so a copy may start anywhere in the
  // first half without running off the end. Its values repeat every 256 bytes, so the content has
  // no seam where the offset wraps.
  explicit Generated(uint64_t size) : size_(size), pattern_(2 << 20) {
    for (size_t i = 0; i < pattern_.size(); ++i) pattern_[i] = static_cast<uint8_t>(i * 31);
  }
  uint64_t Size() const override { return size_; }
  // Offset 1572864 maps to position 524288 of the pattern. The offset is not checked against
  // Size(), so stopping at the end is up to the caller, as is calling again when more than 1 MiB
  // is wanted.
  util::Result<size_t> ReadAt(const util::Context&, uint64_t offset,
                              std::span<uint8_t> buf) override {
    size_t at = offset % (1 << 20);
    std::memcpy(buf.data(), pattern_.data() + at, std::min<size_t>(buf.size(), 1 << 20));
    return std::min<size_t>(buf.size(), 1 << 20);
  }

 private:
  uint64_t size_;
  std::vector<uint8_t> pattern_;
};

double rawTcp(uint64_t bytes) {
  auto l = http::Listen("127.0.0.1", 0);
  std::thread reader([&] {
    int fd = ::accept(l->fd(), nullptr, nullptr);
    drain(fd);
    ::close(fd);
  });
  std::string block(64 << 10, 'x');
  int fd = connectTo(l->port());
  auto start = Clock::now();
  // Whole blocks are sent, so the total is exact only for a multiple of 64 KiB. main passes whole
  // MiB, which is 16 blocks each.
  for (uint64_t sent = 0; sent < bytes; sent += block.size()) sendAll(fd, block);
  ::close(fd);
  // The reader ends once it has seen the close, so the time covers the bytes received and not just
  // those handed to the socket buffer.
  reader.join();
  return mbps(bytes, Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 256;
  uint64_t bytes = mib << 20;

  // Measured first because the later throughput figures are divided by it.
  double tcp = rawTcp(bytes);
  std::printf("{\"figure\":\"tcp\",\"mib\":%llu,\"MBps\":%.0f}\n", (unsigned long long)mib, tcp);

  // Written by the upload handlers on the server's side and read by main, hence atomic.
  std::atomic<uint64_t> received{0};
  http::Router router;
  router.Handle("GET", "/content",
                [&](const util::Context& ctx, http::ResponseWriter& w, http::Request& r) {
                  // Built for each request, so filling the 2 MiB pattern falls inside the timed
                  // download.
                  Generated src(bytes);
                  (void)http::ServeContent(ctx, w, r, "application/octet-stream", src);
                });
  router.Handle("POST", "/upload",
                [&](const util::Context& ctx, http::ResponseWriter& w, http::Request& r) {
                  auto boundary = http::MultipartBoundary(r.Header("Content-Type"));
                  if (!boundary) return http::WritePlainError(w, 400, boundary.error().Message());
                  http::MultipartReader mr(*r.body, *boundary);
                  std::vector<uint8_t> buf(64 << 10);
                  uint64_t got = 0;
                  for (;;) {
                    auto part = mr.NextPart(ctx);
                    if (!part) break;
                    for (;;) {
                      auto n = (*part)->Read(ctx, buf);
                      if (!n) break;
                      got += *n;
                    }
                  }
                  // Stored before the answer is written, so a client that has read the whole
                  // answer finds the count in place. Only the content of the parts is counted, not
                  // the multipart framing.
                  received = got;
                  (void)w.Write(std::to_string(got));
                });
  router.Handle("POST", "/raw",
                [&](const util::Context& ctx, http::ResponseWriter& w, http::Request& r) {
                  std::vector<uint8_t> buf(64 << 10);
                  uint64_t got = 0;
                  for (;;) {
                    auto n = r.body->Read(ctx, buf);
                    if (!n) break;
                    got += *n;
                  }
                  received = got;
                  (void)w.Write(std::to_string(got));
                });
  router.Handle("POST", "/json",
                [](const util::Context& ctx, http::ResponseWriter& w, http::Request& r) {
                  auto body = http::ReadBody(ctx, r, 16u << 20);
                  // Both answers end in "}\n", which the client loop below uses to find the end of
                  // a response.
                  w.SetHeader("Content-Type", "application/json");
                  (void)w.Write(body ? "{\"ok\":true}\n" : "{\"ok\":false}\n");
                });
  http::Server server(router.AsHandler());
  auto l = http::Listen("127.0.0.1", 0);
  // The port has to be read before the next line moves the listener into the serving thread.
  int port = l->port();
  std::thread serving([&, l = std::move(*l)]() mutable { (void)server.Serve(std::move(l)); });

  // Times one GET from sending the request to the server's close. The count includes the response
  // headers, which hardly matter against the content. Each line in extra must bring its own CRLF.
  auto download = [&](const char* name, const std::string& extra) {
    int fd = connectTo(port);
    auto start = Clock::now();
    sendAll(fd, "GET /content HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extra + "\r\n");
    uint64_t got = drain(fd);
    auto d = Clock::now() - start;
    ::close(fd);
    double v = mbps(got, d);
    std::printf("{\"figure\":\"%s\",\"mib\":%llu,\"MBps\":%.0f,\"vs_tcp\":%.2f}\n", name,
                (unsigned long long)mib, v, v / tcp);
  };
  download("download", "");
  // Starts at byte 1, so the content is one byte short of the full size and cannot be served as
  // the whole.
  download("range", "Range: bytes=1-\r\n");

  // The filler contains no CR or hyphen, so the boundary cannot turn up inside the file part.
  std::string block(64 << 10, 'u');
  {
    std::string b = "BenchBoundary7MA4YWxkTrZu0gW";
    std::string partHead = "--" + b +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x\"\r\n"
                           "Content-Type: application/octet-stream\r\n\r\n";
    // The leading CRLF belongs to the delimiter, not to the file. Content-Length below must add up
    // partHead, content and tail exactly, or the server would wait for more or stop short.
    std::string tail = "\r\n--" + b + "--\r\n";
    int fd = connectTo(port);
    auto start = Clock::now();
    sendAll(fd,
            "POST /upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: "
            "multipart/form-data; boundary=" +
                b + "\r\nContent-Length: " + std::to_string(partHead.size() + bytes + tail.size()) +
                "\r\n\r\n" + partHead);
    for (uint64_t sent = 0; sent < bytes; sent += block.size()) sendAll(fd, block);
    sendAll(fd, tail);
    // Returns when the server has answered and closed, so received is final when it is read below.
    drain(fd);
    auto d = Clock::now() - start;
    ::close(fd);
    double v = mbps(received.load(), d);
    std::printf("{\"figure\":\"upload\",\"mib\":%llu,\"MBps\":%.0f,\"vs_tcp\":%.2f}\n",
                (unsigned long long)mib, v, v / tcp);
  }
  {
    int fd = connectTo(port);
    auto start = Clock::now();
    sendAll(fd,
            "POST /raw HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
            "Transfer-Encoding: chunked\r\n\r\n");
    // Each chunk is its size in hex, the data and a CRLF: 65536 becomes "10000", making 65545
    // bytes on the wire. The loop counts only the 65536 of payload.
    std::string chunk = fmt::format("{:x}\r\n", block.size()) + block + "\r\n";
    for (uint64_t sent = 0; sent < bytes; sent += block.size()) sendAll(fd, chunk);
    // The zero-length chunk ends the body; without it the handler would keep reading and drain
    // would not return.
    sendAll(fd, "0\r\n\r\n");
    drain(fd);
    auto d = Clock::now() - start;
    ::close(fd);
    double v = mbps(received.load(), d);
    std::printf("{\"figure\":\"chunked\",\"mib\":%llu,\"MBps\":%.0f,\"vs_tcp\":%.2f}\n",
                (unsigned long long)mib, v, v / tcp);
  }
  {
    // This connection is kept open for all requests, so drain cannot be used and each answer is
    // recognised by its ending.
    int fd = connectTo(port);
    std::string body = R"({"pubkey":"00","timestamp":1,"signature":"00"})";
    std::string req =
        "POST /json HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    int n = 20000;
    char buf[4096];
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      sendAll(fd, req);
      std::string got;
      // An answer may arrive in several pieces. The next request is sent only after this one is
      // complete, so no bytes of a later answer can be mixed in, and the figure is a round-trip
      // time: 1.6 s in all would be 12500 per second, 80 us each.
      while (got.find("}\n") == std::string::npos) {
        ssize_t k = ::recv(fd, buf, sizeof(buf), 0);
        if (k <= 0) std::abort();
        got.append(buf, static_cast<size_t>(k));
      }
    }
    auto d = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    std::printf("{\"figure\":\"json\",\"requests\":%d,\"per_s\":%.0f,\"us_each\":%.1f}\n", n, n / d,
                d / n * 1e6);
  }
  (void)server.Shutdown(std::chrono::seconds(5));
  // The thread uses server by reference and must be joined before the locals go away; destroying a
  // joinable std::thread would end the program.
  serving.join();
}
