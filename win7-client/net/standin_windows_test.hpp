// Test support: reaches the service stand-in that CTest started, through its
// plain-HTTP control API on loopback.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "security/core/json_text.hpp"
#include "win7-client/net/transport_windows.hpp"

namespace velkoran::net {

// Starts from a ready file, a JSON object whose port leads to both the service's addresses and its
// control calls. The control helpers go through call, which sends one request, records a problem
// as a test failure and returns the parsed answer. The transport is made on the first control call
// and kept; owning it makes the class movable but not copyable.
class StandIn {
 public:
  // Fails the calling test when the stand-in is not reachable.
  static StandIn fromEnvironment() {
    const char* ready = std::getenv("VELKORAN_DEVSERVICE_READY");
    // The ASSERT macros need a function returning void, so this one uses EXPECT and returns early
    // by itself.
    EXPECT_NE(ready, nullptr) << "run through CTest, which starts the stand-in";
    StandIn s;
    if (!ready) return s;
    std::ifstream in(ready);
    // With the last argument false, bad input gives a discarded value instead of an exception, and
    // the is_object check reports it.
    s.ready_ = json::Value::parse(in, nullptr, false);
    EXPECT_TRUE(s.ready_.is_object()) << "unreadable ready file " << ready;
    return s;
  }

  int port() const { return ready_.value("port", 0); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port()) + "/mirvesta/"; }

  // A null body, the default, is sent as an empty body and not as the text "null".
  json::Value call(const std::string& method, const std::string& name,
                   const json::Value& body = nullptr) {
    net::Request request{method,
                               "http://127.0.0.1:" + std::to_string(port()) + "/_devservice/" + name,
                               {{"Content-Type", "application/json"}},
                               body.is_null() ? "" : body.dump(),
                               {}};
    auto response = plainTransport().exchange(request, 64 << 20);
    EXPECT_TRUE(response) << "control call " << name;
    // The expectation above does not stop the function, so a missing response has to end here
    // before it is dereferenced.
    if (!response) return nullptr;
    EXPECT_EQ(response->status, 200) << name << ": " << response->body;
    return json::Value::parse(response->body, nullptr, false);
  }

  void reset() { call("POST", "reset"); }
  void script(const json::Value& entry) { call("POST", "script", entry); }
  json::Value requests(const std::string& path) {
    return call("GET", "requests?path=" + path)["requests"];
  }
  json::Value connections(int listener) {
    return call("GET", "connections?listener=" + std::to_string(listener))["connections"];
  }
  // Asks for port 0 and returns the port named in the answer, or 0 when the answer names none.
  int startTls(const std::string& profile) {
    return call("POST", "tls", {{"profile", profile}, {"port", 0}}).value("port", 0);
  }
  // The stand-in's test root, as PEM text.
  std::string rootPem() {
    const std::string path = call("GET", "ca")["root_pem"].get<std::string>();
    // Wine maps drive Z: to the root of the Unix file system by default, so an absolute Unix path
    // such as /tmp/ca.pem opens as Z:/tmp/ca.pem.
    std::ifstream in("Z:" + path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  net::HttpExchange& plainTransport() {
    if (!plain_) plain_ = std::move(*net::newHttpTransport({{rootPlaceholder()}}));
    return *plain_;
  }
  // Plain HTTP never consults the roots, but a transport needs one to exist.
  static std::string rootPlaceholder() { return net::pinnedRootPems().front(); }

  json::Value ready_;
  std::unique_ptr<net::HttpExchange> plain_;
};

}  // namespace velkoran::net
