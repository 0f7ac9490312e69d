// Streams: protocol negotiation on inbound and outbound streams, dispatch of
// inbound streams to their handlers on the pool.
#include <exception>

#include "p2p/host/host_impl.h"
#include "p2p/core/length_prefixed.h"
#include "p2p/core/multistream.h"

namespace lodestash::p2p {

namespace {

// Resets the stream when the handler leaves by an exception, so the peer does
// not take a half-written answer followed by a close for a complete one. The
// pool logs the exception itself.
class ResetOnThrow {
 public:
  explicit ResetOnThrow(StreamPtr s) : s_(std::move(s)) {}
  ~ResetOnThrow() {
    if (std::uncaught_exceptions() > unwinding_) s_->Reset();
  }

 private:
  StreamPtr s_;
  int unwinding_ = std::uncaught_exceptions();
};

}  // namespace

void HostImpl::onInboundStream(const HostConnPtr& conn, YamuxStreamPtr s) {
  // Runs on the connection's reader thread: only hand the stream over.
  conn->early.MarkReady();
  bool queued = pool_.Submit([weak = weak_from_this(), conn, s] {
    auto self = weak.lock();  // held while the task runs
    if (!self) return s->Reset();
    self->serveInbound(*conn, s);
  });
  if (!queued) {
    opts_.log("p2p: no free handler for a stream from {}, resetting it", conn->peer);
    s->Reset();
  }
}

void HostImpl::serveInbound(const HostConn& conn, const YamuxStreamPtr& s) {
  auto [ctx, cancel] = util::WithTimeout(ctx_, kNegotiationTimeout);
  ByteStreamRef<YamuxStream> bs(*s);
  ProtocolMatcher matcher{[this](const std::string& p) {
                            std::lock_guard lock(mu_);
                            return handlers_.count(p) > 0;
                          },
                          [this] { return Protocols(); }};
  auto proto = Negotiate(ctx, bs, matcher);
  cancel();
  if (!proto) {
    s->Reset();
    return;
  }
  StreamHandler handler;
  {
    std::lock_guard lock(mu_);
    auto it = handlers_.find(*proto);
    if (it != handlers_.end()) handler = it->second;
  }
  if (!handler) {  // removed while negotiating
    s->Reset();
    return;
  }
  auto stream = std::make_shared<HostStream>(s, conn.peer, *proto, conn.remoteAddr.ToString());
  ResetOnThrow guard(stream);
  handler(ctx_, std::move(stream));
}

util::Result<StreamPtr> HostImpl::openOn(const util::Context& ctx, const HostConnPtr& conn,
                                         const std::vector<std::string>& protocols) {
  if (protocols.empty()) return util::Error::New("new stream: no protocol given");
  auto [nctx, cancel] = util::WithTimeout(ctx, kNegotiationTimeout);
  if (!conn->early.Enter(nctx)) return *nctx.Err();
  auto s = conn->session->OpenStream(nctx);
  if (!s) {
    conn->early.Leave(false);
    return s.error();
  }
  ByteStreamRef<YamuxStream> bs(**s);
  auto proto = SelectOneOf(nctx, bs, protocols);
  conn->early.Leave(proto.ok());
  cancel();
  if (!proto) {
    (*s)->Reset();
    return proto.error();
  }
  return StreamPtr(
      std::make_shared<HostStream>(*s, conn->peer, *proto, conn->remoteAddr.ToString()));
}

util::Result<StreamPtr> HostImpl::NewStream(const util::Context& ctx, const PeerId& peer,
                                            const std::vector<std::string>& protocols) {
  LS_TRY(auto conn, connFor(ctx, peer));
  return openOn(ctx, conn, protocols);
}

util::Status ReadFull(const util::Context& ctx, Stream& s, std::span<uint8_t> buf) {
  return ReadExactly(ctx, s, buf);
}

util::Result<Bytes> ReadToEnd(const util::Context& ctx, Stream& s, size_t maxBytes) {
  Bytes out;
  uint8_t buf[16 * 1024];
  for (;;) {
    auto r = s.Read(ctx, buf);
    if (!r) {
      if (util::Is(r.error(), ErrEndOfStream)) return out;
      return r.error();
    }
    size_t n = *r;
    if (out.size() + n > maxBytes) {
      s.Reset();
      return util::Error::WithCause(fmt::format("message too large (over {} bytes)", maxBytes),
                                    ErrMessageTooLarge);
    }
    out.insert(out.end(), buf, buf + n);
  }
}

}  // namespace lodestash::p2p
