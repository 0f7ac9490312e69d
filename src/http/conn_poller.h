// Internal: the server's accepting and head-reading side. One thread (the
// one in Server::Serve) accepts connections and reads from every connection
// that waits for a request, with one epoll set, until a whole head is in;
// then it hands the connection to the server's handler threads. Handler
// threads give kept-alive connections back here. See server.h for the bounds
// this enforces.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "http/conn_body.h"
#include "http/server.h"
#include "http/tls.h"
#include "util/context.h"
#include "util/thread_annotations.h"

namespace lodestash::http::detail {

// One client connection and what has been read of its next request.
struct ServerConn {
  int fd = -1;
  std::string remote;                     // "host:port" of the peer
  std::string source;                     // its address (IPv6: its /64), for per-client bounds
  std::unique_ptr<TlsSession> tls;        // null for plain HTTP
  bool secured = false;                   // the TLS handshake is done (or there is none)
  std::string head;                       // bytes received and not yet parsed
  std::unique_ptr<RequestParser> parser;  // made with the first byte of a request
  size_t headTaken = 0;                   // bytes of this head the parser took
  // Set when the head cannot be read: the handler side answers 400 or 431.
  boost::system::error_code headError;
  // The poller's bookkeeping.
  util::Clock::time_point deadline;
  bool idle = false;  // kept alive, no byte of the next request yet
  uint64_t seq = 0;   // order of arrival in the poller
  uint32_t events = 0;
};

class ConnPoller {
 public:
  // `listenFd` and `wakeFd` are not owned; the server and its options must
  // outlive the poller.
  ConnPoller(Server& server, const ServerOptions& opts, int listenFd, int wakeFd);
  // Closes every connection the poller still holds.
  ~ConnPoller();
  ConnPoller(const ConnPoller&) = delete;
  ConnPoller& operator=(const ConnPoller&) = delete;

  // Runs until the wake descriptor becomes readable (Ok) or accepting fails
  // for good (the error).
  util::Status Run();

  // Takes a kept-alive connection back; from any thread.
  void GiveBack(std::unique_ptr<ServerConn> c);

 private:
  enum class Step { kWait, kReady, kClose };

  void acceptSome(util::Status& fatal);
  void adopt(std::unique_ptr<ServerConn> c);
  // Reads what the connection has and hands it off or closes it when due.
  void advance(ServerConn& c);
  Step pump(ServerConn& c);
  void watch(ServerConn& c, uint32_t events);
  void setDeadline(ServerConn& c, util::Clock::time_point d);
  // Removes a connection from the poller's tables and returns it.
  std::unique_ptr<ServerConn> take(int fd);
  void close(int fd);
  void handOff(int fd);
  // Closes the connection that has waited longest; false when none waits.
  bool evictOldest();
  void enforceHeadBudget();
  void expire();
  int timeoutMs() const;

  Server& server_;
  const ServerOptions& opts_;
  int listenFd_;
  int wakeFd_;
  int epfd_ = -1;
  int notifyFd_ = -1;  // eventfd: connections were given back
  int spareFd_ = -1;   // a descriptor kept in reserve for running out of them

  // Touched by the poller thread only.
  std::unordered_map<int, std::unique_ptr<ServerConn>> conns_;
  std::set<std::pair<util::Clock::time_point, int>> deadlines_;
  std::set<std::pair<uint64_t, int>> byAge_;
  uint64_t nextSeq_ = 1;
  size_t headBytes_ = 0;

  std::mutex mu_;
  std::vector<std::unique_ptr<ServerConn>> returned_ GUARDED_BY(mu_);
};

// Feeds what the connection received to its request parser (made here when
// there is none). True once the head is complete or cannot be read (then
// headError is set); false while more bytes are needed. `taken` is how many
// bytes left c.head.
bool TakeHead(ServerConn& c, size_t maxHeaderBytes, size_t& taken);

// Reads what the connection has without waiting: bytes read, 0 at its end,
// -1 when nothing is there (for TLS, Want() tells what to wait for), -2 on
// failure.
long ReadSome(ServerConn& c, char* buf, size_t n);

// Closes a connection's descriptor after ending its TLS session, if any.
void CloseConn(ServerConn& c);

}  // namespace lodestash::http::detail
