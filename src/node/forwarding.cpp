// The box's operations that forward to the storage client or to the center
// client: each reads its target under the box lock and calls it outside.
#include "node/node.h"

namespace lodestash::node {

// ---- the client ----

util::Result<client::FileStatus> Node::UploadFile(const util::Context& ctx, const std::string& name,
                                                  client::ByteSource& r, int64_t sizeHint) {
  // The local shared_ptr keeps this client alive until the call returns, even if startClient puts
  // another one in place meanwhile. The box lock is already released by then, so a long upload
  // does not hold up other operations.
  auto cl = currentClient();
  if (!cl) return ErrClientNotReady;
  return cl->UploadFile(ctx, name, r, sizeHint);
}

util::Status Node::DeleteFile(const util::Context& ctx, const std::string& path) {
  auto cl = currentClient();
  if (!cl) return ErrClientNotReady;
  return cl->DeleteFile(ctx, path);
}

util::Result<int> Node::DeleteFolder(const util::Context& ctx, const std::string& folderPrefix) {
  auto cl = currentClient();
  if (!cl) return ErrClientNotReady;
  return cl->DeleteFolder(ctx, folderPrefix);
}

util::Status Node::SyncFileToLocal(const util::Context& ctx, const std::string& path) {
  auto cl = currentClient();
  if (!cl) return ErrClientNotReady;
  return cl->SyncToLocal(ctx, path);
}

util::Result<int> Node::RecoverFromNetwork(const util::Context& ctx) {
  auto cl = currentClient();
  if (!cl) return ErrClientNotReady;
  return cl->RecoverFromNetwork(ctx);
}

util::Status Node::PublishRootIndexNow(const util::Context& ctx) {
  auto cl = currentClient();
  if (!cl) return ErrClientNotReady;
  return cl->PublishRootIndexNow(ctx);
}

// ---- reading ----

util::Status Node::Fetch(const util::Context& ctx, const std::string& rel, client::ByteSink& w) {
  // Reading has its own missing-client error: the same empty cl_ that gives ErrClientNotReady in
  // UploadFile gives ErrClientRoleNotConfigured here, so callers can tell the two groups apart.
  auto cl = currentClient();
  if (!cl) return ErrClientRoleNotConfigured;
  return cl->FetchToWriter(ctx, rel, w);
}

// Chosen over the sink overload by the type of the last argument. The path goes to the client
// unopened, so creating and writing the file happen there.
util::Status Node::Fetch(const util::Context& ctx, const std::string& rel,
                         const std::filesystem::path& outPath) {
  auto cl = currentClient();
  if (!cl) return ErrClientRoleNotConfigured;
  return cl->Fetch(ctx, rel, outPath);
}

util::Result<std::shared_ptr<client::FileReader>> Node::OpenFile(const util::Context& ctx,
                                                                 const std::string& path) {
  auto cl = currentClient();
  if (!cl) return ErrClientRoleNotConfigured;
  LS_TRY(auto reader, cl->OpenFile(ctx, path));
  // The reader reads through its client: the handle keeps both.
  struct held {
    // Members are destroyed in reverse order of declaration, so the reader goes before the client
    // reference it depends on. Swapping these two fields would release the client first.
    std::shared_ptr<client::Client> cl;
    std::unique_ptr<client::FileReader> reader;
  };
  auto h = std::make_shared<held>(held{std::move(cl), std::move(reader)});
  // Taken before h is moved from. The returned pointer shares ownership of the whole holder but
  // points at the reader inside it (the aliasing constructor), so dropping the last copy frees the
  // reader and the client reference together.
  client::FileReader* raw = h->reader.get();
  return std::shared_ptr<client::FileReader>(std::move(h), raw);
}

// Takes no context, so unlike the other reading operations the caller cannot cancel it through
// one.
util::Result<int64_t> Node::FileSize(const std::string& rel) {
  auto cl = currentClient();
  if (!cl) return ErrClientRoleNotConfigured;
  return cl->FileSize(rel);
}

// ---- the center ----

namespace {

// Runs fn(center) and passes its error through wrapCenterErr.
template <class Fn>
auto withCenter(const std::shared_ptr<const centerapi::Client>& center, Fn fn)
    -> decltype(fn(*center)) {
  // Tested before fn runs, so a box without a center client makes no request.
  if (!center) return ErrCenterNotConfigured;
  // fn runs at most once per call, with no retry. CreateTicket and AddTicketMessage rely on this,
  // because their lambdas move the attachment out.
  auto r = fn(*center);
  if (!r) return wrapCenterErr(r.error());
  return r;
}

}  // namespace

util::Result<centerapi::TokenRequestInfo> Node::RequestTokens(const util::Context& ctx,
                                                              const std::string& kind,
                                                              int64_t amount) {
  // currentCenter() returns a temporary shared_ptr that lives until withCenter returns, so the
  // reference passed in stays valid while the request runs without the box lock.
  LS_TRY(auto resp, withCenter(currentCenter(), [&](const centerapi::Client& c) {
           return c.RequestTokens(ctx, kind, amount);
         }));
  return std::move(resp.request);
}

util::Result<std::vector<centerapi::TokenRequestInfo>> Node::MyTokenRequests(
    const util::Context& ctx) {
  LS_TRY(auto resp, withCenter(currentCenter(),
                               [&](const centerapi::Client& c) { return c.MyTokenRequests(ctx); }));
  return std::move(resp.requests);
}

util::Result<centerapi::LatestReleaseResponse> Node::LatestRelease(
    const util::Context& ctx, const std::string& currentVersion) {
  return withCenter(currentCenter(), [&](const centerapi::Client& c) {
    return c.LatestRelease(ctx, currentVersion);
  });
}

util::Result<std::vector<centerapi::ReleaseInfo>> Node::AllReleases(const util::Context& ctx) {
  LS_TRY(auto resp, withCenter(currentCenter(),
                               [&](const centerapi::Client& c) { return c.AllReleases(ctx); }));
  return std::move(resp.releases);
}

util::Result<centerapi::TicketInfo> Node::CreateTicket(
    const util::Context& ctx, const std::string& subject, const std::string& body,
    std::optional<centerapi::AttachmentInfo> attachment) {
  LS_TRY(auto resp, withCenter(currentCenter(), [&](const centerapi::Client& c) {
           // attachment is captured by reference, so this move empties the method's own parameter,
           // not a copy.
           return c.CreateTicket(ctx, subject, body, std::move(attachment));
         }));
  return std::move(resp.ticket);
}

util::Result<centerapi::TicketInfo> Node::AddTicketMessage(
    const util::Context& ctx, const std::string& ticketID, const std::string& body,
    std::optional<centerapi::AttachmentInfo> attachment) {
  LS_TRY(auto resp, withCenter(currentCenter(), [&](const centerapi::Client& c) {
           return c.AddTicketMessage(ctx, ticketID, body, std::move(attachment));
         }));
  return std::move(resp.ticket);
}

util::Result<centerapi::TicketInfo> Node::CloseTicket(const util::Context& ctx,
                                                      const std::string& ticketID) {
  LS_TRY(auto resp, withCenter(currentCenter(), [&](const centerapi::Client& c) {
           return c.CloseTicket(ctx, ticketID);
         }));
  return std::move(resp.ticket);
}

// A failed request leaves through LS_TRY with its error already mapped, so an empty list from here
// means that the request succeeded.
util::Result<std::vector<centerapi::TicketInfo>> Node::MyTickets(const util::Context& ctx) {
  LS_TRY(auto resp,
         withCenter(currentCenter(), [&](const centerapi::Client& c) { return c.MyTickets(ctx); }));
  return std::move(resp.tickets);
}

}  // namespace lodestash::node
