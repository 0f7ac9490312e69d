// libFuzzer target: what a UPnP gateway answers, through every parser it
// reaches: the HTTP response, the device description, the SOAP answer.
#include <string_view>

#include "p2p/nat/upnp_gateway.h"
#include "p2p/nat/upnp_http.h"

using namespace lodestash::p2p::upnp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto r = ParseHttpResponse(in)) {
    if (r->body.size() > in.size()) __builtin_trap();
  }
  if (auto s = ParseDescription(in, "http://192.168.1.1:5000/rootDesc.xml")) {
    if (s->control.host != "192.168.1.1") __builtin_trap();
  }
  (void)ParseSoapAnswer(in, "NewExternalIPAddress");
  (void)ParseUrl(in);
  return 0;
}
