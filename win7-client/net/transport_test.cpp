/*
 * Checks parseUrl against a table of accepted addresses with their full parts and a list it must
 * refuse.
 */
#include "win7-client/net/transport.hpp"

#include <gtest/gtest.h>

namespace velkoran::net {
namespace {

TEST(ParseUrl, HttpsAnywhereHttpOnlyOnLoopback) {
  struct Case {
    const char* url;
    Url parsed;
  };
  // Entries without a port expect the scheme's default, 443 or 80, and the one without a path
  // expects "/".
  const Case good[] = {
      {"https://svc.example/mirvesta/api/me", {true, "svc.example", 443, "/mirvesta/api/me"}},
      {"https://localhost:8443/x", {true, "localhost", 8443, "/x"}},
      {"http://127.0.0.1:8787/mirvesta/api/me", {false, "127.0.0.1", 8787, "/mirvesta/api/me"}},
      {"http://localhost/", {false, "localhost", 80, "/"}},
      {"https://svc.example", {true, "svc.example", 443, "/"}},
      {"http://127.0.0.1:1/_devservice/requests?path=x", {false, "127.0.0.1", 1, "/_devservice/requests?path=x"}},
  };
  for (const auto& c : good) EXPECT_EQ(parseUrl(c.url).value(), c.parsed) << c.url;

  for (const char* bad : {"http://svc.example/x", "http://127.0.0.2/x", "ftp://localhost/",
                          "https://user@svc.example/", "https://svc.example:0/",
                          "https://svc.example:70000/", "https://svc.example:/",
                          "https://:443/", "https://svc.example/x#y",
                          "https://sv c.example/", "svc.example/x"})
    EXPECT_FALSE(parseUrl(bad)) << bad;
}

}  // namespace
}  // namespace velkoran::net
