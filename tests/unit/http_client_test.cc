/*
 * Checks how a server URL is split into its parts, and which combinations of URL and certificate
 * files a client can be created with. Both parts work on options alone; no server is started.
 */
#include "http/http_client.h"

#include <gtest/gtest.h>

TEST(HttpUrl, TheAuthorityAndBaseOfAUrl) {
  struct Case {
    const char* url;
    bool ok, tls = false;
    const char* host = "";
    const char* port = "";
    const char* base = "";
  };
  // Without a port, https gives 443 and http gives 80. An IPv6 host loses its brackets, and the
  // base loses its trailing slash, so "/" becomes empty. A port must be digits from 1 to 65535;
  // user names and queries are refused.
  const Case cases[] = {
      {"http://127.0.0.1:8082", true, false, "127.0.0.1", "8082", ""},
      {"http://127.0.0.1:8082/", true, false, "127.0.0.1", "8082", ""},
      {"https://fw.example.org", true, true, "fw.example.org", "443", ""},
      {"http://fw", true, false, "fw", "80", ""},
      {"https://[::1]:8443/zaruvudu/", true, true, "::1", "8443", "/zaruvudu"},
      {"http://[fd00::1]", true, false, "fd00::1", "80", ""},
      {"ftp://x", false},
      {"127.0.0.1:8082", false},
      {"http://:8082", false},
      {"http://x:0", false},
      {"http://x:65536", false},
      {"http://x:80a", false},
      {"http://x:", false},
      {"http://user@x", false},
      {"http://x/a?b", false},
      {"http://[::1", false},
      {"http://[::1]x", false},
  };
  for (const Case& c : cases) {
    auto u = parseHttpUrl(c.url);
    ASSERT_EQ(u.ok(), c.ok) << c.url;
    // A refused URL has no parts to compare, so those rows leave the remaining fields at their
    // defaults.
    if (!c.ok) continue;
    EXPECT_EQ(u->tls, c.tls) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->base, c.base) << c.url;
  }
}

TEST(HttpClient, RefusesFilesThatDoNotFitTheUrl) {
  auto options = [](std::string url, std::string ca = "", std::string certificate = "") {
    HttpClientOptions o;
    o.url = std::move(url);
    o.ca = std::move(ca);
    o.certificate = std::move(certificate);
    return o;
  };
  EXPECT_FALSE(HttpClient::create(options("http://127.0.0.1:1", "ca.pem")).ok());
  EXPECT_FALSE(HttpClient::create(options("https://127.0.0.1:1", "", "cert.pem")).ok());
  EXPECT_FALSE(HttpClient::create(options("https://127.0.0.1:1", "/nonexistent/ca.pem")).ok());
  // Nothing was started to listen on this port, so success can't depend on a connection.
  EXPECT_TRUE(HttpClient::create(options("https://127.0.0.1:1")).ok());
}
