/*
 * Feeds fixed strings to the HTTP, URL and SOAP parsers and checks both what they extract and what
 * they refuse. Responses run through one table, where a row with status 0 passes only if the
 * parser returns an error. The second test takes URLs apart, then reads an answer and a fault from
 * SOAP envelopes.
 */
#include "p2p/nat/upnp_http.h"

#include <gtest/gtest.h>

#include "p2p/nat/upnp_gateway.h"

namespace lodestash::p2p::upnp {
namespace {

TEST(UpnpHttp, ResponsesAsGatewaysSendThem) {
  struct Case {
    const char* name;
    std::string raw;
    int status;  // 0: refused
    std::string body;
  };
  // Framing decides where a body ends: Content-Length 5 leaves EXTRA out, chunks of 3 and 2 bytes
  // join to hello with ;x=y ignored, and with neither header the body runs to the end of input.
  const Case cases[] = {
      {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", 200, "hello"},
      {"chunked",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\n3\r\nhel\r\n2;x=y\r\nlo\r\n0\r\n\r\n",
       200, "hello"},
      {"to the end", "HTTP/1.0 500 Internal Server Error\r\nServer: x\r\n\r\nfault", 500, "fault"},
      {"no reason phrase", "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", 200, ""},
      {"cut headers", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", 0, ""},
      {"cut body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", 0, ""},
      {"cut chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", 0, ""},
      {"huge chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffff\r\n", 0, ""},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", 0, ""},
      {"gzip", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", 0, ""},
      {"not http", "SSH-2.0-x\r\n\r\n", 0, ""},
      {"header without colon", "HTTP/1.1 200 OK\r\nbroken\r\n\r\n", 0, ""},
  };
  for (const auto& c : cases) {
    auto r = ParseHttpResponse(c.raw);
    if (c.status == 0) {
      EXPECT_FALSE(r.ok()) << c.name;
      continue;
    }
    // ASSERT ends the whole test, since the checks below read through r.
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
  }
}

TEST(UpnpHttp, UrlsAndSoapAnswers) {
  auto u = ParseUrl("http://192.168.1.1:5000/ctl/IPConn");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->host, "192.168.1.1");
  EXPECT_EQ(u->port, 5000);
  EXPECT_EQ(u->path, "/ctl/IPConn");
  EXPECT_EQ(ParseUrl("http://10.0.0.1")->path, "/");
  // Refused are another scheme, a host name in place of an address, ports 0 and 99999 outside 1 to
  // 65535, and a space or line break, which would break up a request line.
  for (const char* bad :
       {"https://1.2.3.4/", "http://router.local/", "http://1.2.3.4:0/", "http://1.2.3.4:99999/",
        "http://1.2.3.4/a b", "http://1.2.3.4/\r\nX: y"}) {
    EXPECT_FALSE(ParseUrl(bad).ok()) << bad;
  }

  auto ok = ParseSoapAnswer(
      "<s:Envelope><s:Body><u:R><NewExternalIPAddress>8.8.8.8</NewExternalIPAddress></u:R>"
      "</s:Body></s:Envelope>",
      "NewExternalIPAddress");
  EXPECT_EQ(ok.value, std::optional<std::string>("8.8.8.8"));
  EXPECT_FALSE(ok.errorCode);
  auto fault = ParseSoapAnswer(
      "<s:Envelope><s:Body><s:Fault><detail><UPnPError><errorCode>718</errorCode>"
      "<errorDescription>ConflictInMappingEntry</errorDescription></UPnPError></detail>"
      "</s:Fault></s:Body></s:Envelope>",
      "NewExternalIPAddress");
  // The fault holds no NewExternalIPAddress, so value stays empty.
  EXPECT_FALSE(fault.value);
  EXPECT_EQ(fault.errorCode, std::optional<int>(718));
  EXPECT_EQ(fault.errorText, "ConflictInMappingEntry");
}

}  // namespace
}  // namespace lodestash::p2p::upnp
