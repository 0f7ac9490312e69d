/*
 * Turns results and errors into the JSON answers of the web UI. The error writers choose a status
 * and a shape from the type an error carries, build the object, and pass it through writeJSON to
 * writeJSONText, where headers, status and body are written in that order. Reading goes the other
 * way: readJSONBody yields a parsed value, or answers the failure itself. Nothing is kept between
 * calls.
 */
#include "webui/respond.h"

#include "centerapi/errors.h"
#include "client/admission_errors.h"
#include "http/body.h"
#include "node/node.h"

namespace lodestash::webui {

namespace {

constexpr std::string_view kCodeCenterNotConfigured = "center_not_configured";
// Serves two cases in writeCenterErr: an answer from the center that has no code, and a failure
// that is no such answer at all.
constexpr std::string_view kCodeCenterUnreachable = "center_unreachable";

}  // namespace

util::Error MakeAPIErr(int status, std::string code, const util::Error& err) {
  // Only the message of err is passed on, so a later As for a type that err itself carried finds
  // nothing; apiErr is the payload from here on.
  return util::Error::Typed(apiErr{status, std::move(code)}, err.Message());
}

void writeJSONText(http::ResponseWriter& w, int status, std::string json) {
  // The line feed goes in before the size is taken, so Content-Length covers it: {"ok":true} is 11
  // bytes and is declared as 12.
  json += '\n';
  w.SetHeader("Content-Type", "application/json");
  w.SetHeader("Content-Length", std::to_string(json.size()));
  w.WriteHeader(status);
  (void)w.Write(json);
}

void writeJSON(http::ResponseWriter& w, int status, const util::json::Writer& j) {
  writeJSONText(w, status, j.str());
}

void writeOK(http::ResponseWriter& w) { writeJSONText(w, 200, R"({"ok":true})"); }

void writeError(http::ResponseWriter& w, int status, std::string_view text) {
  util::json::Writer j;
  j.BeginObject().Key("error").String(text).EndObject();
  writeJSON(w, status, j);
}

void writeError(http::ResponseWriter& w, int status, const util::Error& err) {
  writeError(w, status, err.Message());
}

void writeErrorCode(http::ResponseWriter& w, int status, std::string_view code,
                    std::string_view text) {
  util::json::Writer j;
  j.BeginObject().Key("code").String(code).Key("error").String(text).EndObject();
  writeJSON(w, status, j);
}

void writeAPIErr(http::ResponseWriter& w, const util::Error& err) {
  const apiErr* a = err.As<apiErr>();
  if (!a) return writeError(w, 500, err);
  // An empty code selects the plain shape but keeps the status: an apiErr of 409 with no code
  // gives a 409 with just an "error" member.
  if (a->code.empty()) return writeError(w, a->status, err);
  writeErrorCode(w, a->status, a->code, err.Message());
}

void writeCenterErr(http::ResponseWriter& w, const util::Error& err) {
  if (util::Is(err, node::ErrCenterNotConfigured)) {
    return writeErrorCode(w, 400, kCodeCenterNotConfigured, err.Message());
  }
  if (const auto* re = err.As<centerapi::RequestError>()) {
    // A 404 from the center stays 404, while a value outside 400-599, such as 0 or 302, becomes
    // 502, so a failure is not relayed with a success or redirect status.
    int status = re->StatusCode >= 400 && re->StatusCode <= 599 ? re->StatusCode : 502;
    // The view points into the string held by err, which outlives this call. Both branches are
    // views, so no temporary string is made that the view could be left pointing to.
    std::string_view code = re->Code.empty() ? kCodeCenterUnreachable : std::string_view(re->Code);
    return writeErrorCode(w, status, code, err.Message());
  }
  writeErrorCode(w, 502, kCodeCenterUnreachable, err.Message());
}

void writeUploadErr(http::ResponseWriter& w, const util::Error& err) {
  util::json::Writer j;
  // For the three refusals the text is rebuilt from the typed payload instead of being taken from
  // err.Message(). The types are tried in turn, and each match returns, so the one writer j is
  // filled at most once.
  if (const auto* c = err.As<client::CapacityError>()) {
    j.BeginObject()
        .Key("code")
        .String("insufficient_capacity")
        .Key("error")
        .String(client::MakeCapacityError(*c).Message())
        .Key("official_available")
        .Int(c->OfficialAvailable)
        .Key("official_target")
        .Int(c->OfficialTarget)
        .Key("p2p_available")
        .Int(c->P2PAvailable)
        .Key("p2p_target")
        .Int(c->P2PTarget)
        .EndObject();
    return writeJSON(w, 409, j);
  }
  if (const auto* b = err.As<client::InsufficientBalanceError>()) {
    j.BeginObject()
        .Key("code")
        .String("insufficient_balance")
        .Key("error")
        .String(client::MakeInsufficientBalanceError(*b).Message())
        .EndObject();
    return writeJSON(w, 402, j);
  }
  // Shares status 409 with the first refusal, so a client has to tell the two apart by "code".
  if (const auto* a = err.As<client::AggregateCapacityError>()) {
    j.BeginObject()
        .Key("code")
        .String("aggregate_capacity_insufficient")
        .Key("error")
        .String(client::MakeAggregateCapacityError(*a).Message())
        .Key("file_size")
        .Int(a->FileSize)
        .Key("official_free_bytes")
        .Int(a->OfficialFreeBytes)
        .Key("official_needed_bytes")
        .Int(a->OfficialNeededBytes)
        .Key("p2p_free_bytes")
        .Int(a->P2PFreeBytes)
        .Key("p2p_needed_bytes")
        .Int(a->P2PNeededBytes)
        .EndObject();
    return writeJSON(w, 409, j);
  }
  writeError(w, 500, err);
}

std::optional<util::json::Value> readJSONBody(const util::Context& ctx, http::ResponseWriter& w,
                                              http::Request& r) {
  // On nullopt the answer has already been written, so the caller must return without writing
  // another.
  auto body = http::ReadBody(ctx, r, kMaxJSONBodyBytes);
  if (!body) {
    writeError(w, util::Is(body.error(), http::ErrBodyTooLarge) ? 413 : 400, body.error());
    return std::nullopt;
  }
  auto v = util::json::Parse(*body);
  if (!v) {
    writeError(w, 400, v.error());
    return std::nullopt;
  }
  return std::move(*v);
}

}  // namespace lodestash::webui
