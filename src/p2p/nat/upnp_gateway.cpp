/*
 * Finds a UPnP internet gateway and drives its port mappings over SOAP, with miniupnpc doing the
 * search and the XML parsing. Discover passes candidate description URLs to FromDescription, which
 * fetches the document and lets ParseDescription extract the control URL and service type. The
 * resulting object keeps both, with our own address on that connection, unchanged for its
 * lifetime. The address query, adding and deleting all go through action, which posts an envelope
 * to the control URL and turns a UPnP error code or a status other than 200 into an error.
 */
#include "p2p/nat/upnp_gateway.h"

#include <arpa/inet.h>
#include <miniupnpc/igd_desc_parse.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpreplyparse.h>

#include <cstring>

namespace lodestash::p2p::upnp {
namespace {

constexpr std::string_view kWanIp = "urn:schemas-upnp-org:service:WANIPConnection:";
constexpr std::string_view kWanPpp = "urn:schemas-upnp-org:service:WANPPPConnection:";

// "…WANIPConnection:<version>" or "…WANPPPConnection:<version>", nothing else.
bool ValidServiceType(std::string_view t) {
  for (std::string_view prefix : {kWanIp, kWanPpp}) {
    if (t.substr(0, prefix.size()) != prefix) continue;
    std::string_view version = t.substr(prefix.size());
    // One to three digits must follow the prefix: "1" passes, while "1\r\nX: y" is refused for its
    // length. The type is later written into the SOAPAction header and the envelope, so nothing
    // else may ride along.
    if (version.empty() || version.size() > 3) return false;
    for (char c : version) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  }
  return false;
}

// miniupnpc keeps these strings in fixed arrays of MINIUPNPC_URL_MAXSIZE bytes, so the length scan
// stops there even if no terminator is found.
std::string Field(const char* s) { return std::string(s, strnlen(s, MINIUPNPC_URL_MAXSIZE)); }

// Nothing is XML-escaped here, so callers must pass finished markup. The service type has been
// through ValidServiceType, and the arguments built below carry only numbers and our local
// address.
std::string Envelope(const std::string& serviceType, const char* action, const std::string& args) {
  return fmt::format(
      "<?xml version=\"1.0\"?>\r\n"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
      "<s:Body><u:{} xmlns:u=\"{}\">{}</u:{}></s:Body></s:Envelope>\r\n",
      action, serviceType, args, action);
}

util::Error ActionFailed(const char* action, const SoapAnswer& a, int status) {
  // The gateway's own code says more than the HTTP status, so it wins when present. It travels as
  // a typed ActionError, which lets a caller react to 718 or 725; the gateway's text is cut to 64
  // characters.
  if (a.errorCode) {
    return util::Error::Typed(
        ActionError{*a.errorCode},
        fmt::format("upnp: {}: error {} ({})", action, *a.errorCode, a.errorText.substr(0, 64)));
  }
  return util::Errorf("upnp: {}: HTTP status {}", action, status);
}

}  // namespace

util::Result<IgdService> ParseDescription(std::string_view xml, std::string_view descUrl) {
  LS_TRY(Url desc, ParseUrl(descUrl));
  IGDdatas data;
  // The parser fills in only what it finds, so zeroing first makes a missing service show up as
  // the empty strings tested below.
  std::memset(&data, 0, sizeof data);
  parserootdesc(xml.data(), static_cast<int>(xml.size()), &data);
  IgdService s;
  s.serviceType = Field(data.first.servicetype);
  if (s.serviceType.empty() || Field(data.first.controlurl).empty()) {
    return util::Error::WithCause("upnp: the description offers no WAN connection service",
                                  ErrNoGateway);
  }
  if (!ValidServiceType(s.serviceType)) return util::Error::New("upnp: malformed service type");
  UPNPUrls urls;
  std::memset(&urls, 0, sizeof urls);
  std::string descText(descUrl);
  GetUPNPUrls(&urls, &data, descText.c_str(), 0);
  // Copied before FreeUPNPUrls releases the C string; a null pointer becomes an empty string,
  // which ParseUrl refuses.
  std::string control = urls.controlURL ? urls.controlURL : "";
  FreeUPNPUrls(&urls);
  LS_TRY(s.control, ParseUrl(control));
  // Only the hosts are compared, so a control URL on another port of the same device is accepted.
  if (s.control.host != desc.host) {
    return util::Errorf("upnp: control URL on {} while the description came from {}",
                        s.control.host, desc.host);
  }
  return s;
}

SoapAnswer ParseSoapAnswer(std::string_view body, const char* name) {
  NameValueParserData pd;
  std::memset(&pd, 0, sizeof pd);
  ParseNameValue(body.data(), static_cast<int>(body.size()), &pd);
  SoapAnswer a;
  // The values belong to the parser's list, so they are copied into the answer before
  // ClearNameValueList frees them.
  if (const char* v = GetValueFromNameValueList(&pd, name)) a.value = v;
  if (const char* code = GetValueFromNameValueList(&pd, "errorCode")) {
    char* end = nullptr;
    long c = std::strtol(code, &end, 10);
    // Takes a code only if the whole text is a number from 1 to 99999: "718" is kept, while "718x"
    // and "0" leave errorCode unset.
    if (end != code && *end == '\0' && c > 0 && c < 100000) a.errorCode = static_cast<int>(c);
  }
  if (const char* text = GetValueFromNameValueList(&pd, "errorDescription")) a.errorText = text;
  ClearNameValueList(&pd);
  return a;
}

util::Result<std::unique_ptr<Gateway>> Gateway::FromDescription(const util::Context& ctx,
                                                                const std::string& url) {
  LS_TRY(Url u, ParseUrl(url));
  LS_TRY(Exchange ex, HttpRequest(ctx, u));
  if (ex.response.status != 200) {
    return util::Errorf("upnp: description {}: HTTP status {}", url, ex.response.status);
  }
  LS_TRY(IgdService s, ParseDescription(ex.response.body, url));
  // The constructor is private, which std::make_unique could not call. The local address of this
  // connection becomes the internal client of later mappings.
  return std::unique_ptr<Gateway>(new Gateway(std::move(s), std::move(ex.localIp)));
}

util::Result<std::unique_ptr<Gateway>> Gateway::Discover(const util::Context& ctx,
                                                         const DiscoverOptions& opts) {
  if (!opts.descriptionUrl.empty()) return FromDescription(ctx, opts.descriptionUrl);
  int error = 0;
  // Blocks for at most ssdpWait; miniupnpc's answers are parsed from fixed
  // buffers.
  UPNPDev* devs = upnpDiscover(static_cast<int>(opts.ssdpWait.count()),
                               opts.multicastIf.empty() ? nullptr : opts.multicastIf.c_str(),
                               nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error);
  util::Error last = ErrNoGateway;
  size_t tried = 0;
  // Only devices with a URL count towards maxDevices, and a finished context stops the search
  // between two fetches.
  for (UPNPDev* d = devs; d && tried < opts.maxDevices && !ctx.Done(); d = d->pNext) {
    if (!d->descURL) continue;
    ++tried;
    auto g = FromDescription(ctx, d->descURL);
    if (g) {
      // The list has to be freed on this early return as well; the gateway holds its own copies
      // and does not point into it.
      freeUPNPDevlist(devs);
      return g;
    }
    last = g.error();
  }
  freeUPNPDevlist(devs);
  // With no device tried there is no fetch error to pass on; otherwise the caller gets the error
  // of the last device.
  if (tried == 0) return ErrNoGateway;
  return last;
}

util::Result<SoapAnswer> Gateway::action(const util::Context& ctx, const char* name,
                                         const std::string& args, const char* want) {
  std::string soapAction = service_.serviceType + "#" + name;
  LS_TRY(Exchange ex, HttpRequest(ctx, service_.control, soapAction,
                                  Envelope(service_.serviceType, name, args)));
  SoapAnswer a = ParseSoapAnswer(ex.response.body, want ? want : "");
  // An error code counts as failure even under status 200.
  if (ex.response.status != 200 || a.errorCode) return ActionFailed(name, a, ex.response.status);
  return a;
}

util::Result<std::string> Gateway::ExternalIp(const util::Context& ctx) {
  LS_TRY(SoapAnswer a, action(ctx, "GetExternalIPAddress", "", "NewExternalIPAddress"));
  in_addr addr{};
  if (!a.value || inet_pton(AF_INET, a.value->c_str(), &addr) != 1 || addr.s_addr == 0) {
    return util::Error::New("upnp: GetExternalIPAddress: no valid IPv4 address");
  }
  return *a.value;
}

util::Status Gateway::AddPortMapping(const util::Context& ctx, uint16_t external, uint16_t internal,
                                     uint32_t leaseSeconds) {
  std::string args = fmt::format(
      "<NewRemoteHost></NewRemoteHost><NewExternalPort>{}</NewExternalPort>"
      "<NewProtocol>TCP</NewProtocol><NewInternalPort>{}</NewInternalPort>"
      "<NewInternalClient>{}</NewInternalClient><NewEnabled>1</NewEnabled>"
      "<NewPortMappingDescription>lodestash</NewPortMappingDescription>"
      "<NewLeaseDuration>{}</NewLeaseDuration>",
      external, internal, localIp_, leaseSeconds);
  LS_TRY(SoapAnswer a, action(ctx, "AddPortMapping", args, nullptr));
  (void)a;
  return util::Ok();
}

util::Status Gateway::DeletePortMapping(const util::Context& ctx, uint16_t external) {
  // The remote host, external port and protocol together identify a mapping, so they must match
  // what AddPortMapping sent.
  std::string args = fmt::format(
      "<NewRemoteHost></NewRemoteHost><NewExternalPort>{}</NewExternalPort>"
      "<NewProtocol>TCP</NewProtocol>",
      external);
  LS_TRY(SoapAnswer a, action(ctx, "DeletePortMapping", args, nullptr));
  (void)a;
  return util::Ok();
}

}  // namespace lodestash::p2p::upnp
