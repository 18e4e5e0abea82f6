#include "security/core/desktop.hpp"

#include <gtest/gtest.h>

#include "security/core/protocol.hpp"

namespace velkoran::desktop {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

constexpr std::int64_t kNow = 1700000000;
const Clock::time_point kNowPoint = Clock::time_point(std::chrono::seconds(kNow));

DesktopIntent goodIntent() {
  DesktopIntent i;
  i.version = 1;
  i.kind = "desktop-command";
  i.network = "net-1";
  i.sender = "main_device";
  i.target = "this-pc";
  i.id = "act-42";
  i.action = "audio.key";
  i.value = "mute";
  i.issued = kNow;
  i.expires = kNow + 30;
  return i;
}

TEST(Validate, LifetimeAndClockSkew) {
  struct Case {
    std::string name;
    std::int64_t issued, expires;
    bool ok;
  };
  const Case cases[] = {
      {"45 seconds", kNow - 10, kNow + 35, true},
      {"46 seconds", kNow - 10, kNow + 36, false},
      {"issued 5 s ahead", kNow + 5, kNow + 20, true},
      {"issued 6 s ahead", kNow + 6, kNow + 20, false},
      {"expires now", kNow - 10, kNow, true},
      {"expired a second ago", kNow - 10, kNow - 1, false},
      {"issued equals expires", kNow, kNow, false},
      {"expires before issued", kNow, kNow - 1, false},
      {"issued zero", 0, 30, false},
      {"issued negative", -10, kNow, false},
      {"far future expiry", kNow, std::numeric_limits<std::int64_t>::max(), false},
  };
  for (const Case& c : cases) {
    DesktopIntent i = goodIntent();
    i.issued = c.issued;
    i.expires = c.expires;
    const Status s = i.validate(kNowPoint);
    EXPECT_EQ(s.has_value(), c.ok) << c.name;
    if (!s) {
      EXPECT_TRUE(protocol::isRejected(s.error(), protocol::kDesktopRequestDenied)) << c.name;
    }
  }
}

TEST(Validate, TheClockIsReadInWholeSeconds) {
  DesktopIntent i = goodIntent();
  i.issued = kNow - 40;
  i.expires = kNow;
  EXPECT_TRUE(i.validate(kNowPoint + 999ms));
  EXPECT_FALSE(i.validate(kNowPoint + 1s));
}

TEST(Validate, FormAndIdentifiers) {
  struct Case {
    std::string name;
    void (*change)(DesktopIntent&);
  };
  const Case cases[] = {
      {"version 2", [](DesktopIntent& i) { i.version = 2; }},
      {"version 0", [](DesktopIntent& i) { i.version = 0; }},
      {"kind", [](DesktopIntent& i) { i.kind = "desktop"; }},
      {"empty network", [](DesktopIntent& i) { i.network = ""; }},
      {"sender of 101 characters", [](DesktopIntent& i) { i.sender = std::string(101, 's'); }},
      {"target with a space", [](DesktopIntent& i) { i.target = "this pc"; }},
      {"id with a dot", [](DesktopIntent& i) { i.id = "a.b"; }},
      {"unknown action", [](DesktopIntent& i) { i.action = "shell.run"; }},
      {"value outside the list", [](DesktopIntent& i) { i.value = "stop"; }},
  };
  ASSERT_TRUE(goodIntent().validate(kNowPoint));
  DesktopIntent longest = goodIntent();
  longest.sender = std::string(100, 's');
  EXPECT_TRUE(longest.validate(kNowPoint));
  for (const Case& c : cases) {
    DesktopIntent i = goodIntent();
    c.change(i);
    EXPECT_FALSE(i.validate(kNowPoint)) << c.name;
  }
}

TEST(DesktopCategory, EveryValueRuleOfTheTable) {
  struct Case {
    std::string action, value;
    std::string_view category;
  };
  const std::string files8192(8192, '{');
  const std::string files8193(8193, '{');
  const Case cases[] = {
      {"audio.key", "mute", "audio"},
      {"audio.key", "next", "audio"},
      {"audio.key", "previous", "audio"},
      {"audio.key", "volume_up", "audio"},
      {"audio.key", "volume_down", "audio"},
      {"audio.key", "play_pause", "audio"},
      {"audio.key", "stop", ""},
      {"audio.key", "Mute", ""},
      {"audio.key", "", ""},
      {"app.launch", "paint", "apps"},
      {"app.launch", "notepad", "apps"},
      {"app.launch", "explorer", "apps"},
      {"app.launch", "solitaire", "apps"},
      {"app.launch", "calculator", "apps"},
      {"app.launch", "cmd", ""},
      {"app.launch", "notepad ", ""},
      {"screen.lock", "", "lock"},
      {"screen.lock", " ", ""},
      {"screen.lock", "now", ""},
      {"browser.open", "https://example.com/", "browser"},
      {"browser.open", "http://example.com/", ""},
      {"file.list", files8192, "files_read"},
      {"file.read", files8193, ""},
      {"file.read", "", "files_read"},
      {"file.stat", "{}", "files_read"},
      {"file.hash", "{}", "files_read"},
      {"file.search", "{}", "files_read"},
      {"file.resources", "{}", "files_read"},
      {"file.copy", "{}", "files_write"},
      {"file.move", "{}", "files_write"},
      {"file.mkdir", "{}", "files_write"},
      {"file.trash", "{}", "files_write"},
      {"file.write", files8192, "files_write"},
      {"file.write", files8193, ""},
      {"file.restore", "{}", "files_write"},
      {"file.delete", "{}", ""},
      {"AUDIO.KEY", "mute", ""},
      {"", "", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(desktopCategory(c.action, c.value), c.category)
        << c.action << " " << c.value.substr(0, 20);
}

TEST(DesktopCategory, TheTableIsTheListOfActions) {
  // A value no rule accepts: too long for file arguments, no list member,
  // not empty, not an address.
  const std::string refused(8193, '\x01');
  std::vector<std::string_view> categories;
  for (const DesktopAction& a : desktopActions()) {
    categories.push_back(a.category);
    EXPECT_EQ(desktopCategory(a.action, refused), "") << a.action;
  }
  EXPECT_EQ(desktopActions().size(), 16u);
  std::sort(categories.begin(), categories.end());
  categories.erase(std::unique(categories.begin(), categories.end()), categories.end());
  EXPECT_EQ(categories, (std::vector<std::string_view>{"apps", "audio", "browser", "files_read",
                                                       "files_write", "lock"}));
}

TEST(BrowserAddress, OnlyPlainHttpsAddresses) {
  struct Case {
    std::string address;
    bool ok;
  };
  const std::string path2048 = "https://example.com/" + std::string(2048 - 20, 'a');
  ASSERT_EQ(path2048.size(), 2048u);
  const Case cases[] = {
      {"https://example.com", true},
      {"https://example.com/watch?v=abc#t=1", true},
      {"HTTPS://Example.COM/", true},
      {"hTtPs://example.com:8443/x", true},
      {"https://example.com:/x", true},
      {"https://[::1]:443/", true},
      {"https://xn--e1afmkfd.xn--p1ai/", true},
      {"https://\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.\xD1\x80\xD1\x84/", true},
      {"https://example.com/a%20b?q=%zz", true},  // the query is passed on as it is
      {path2048, true},
      {path2048 + "a", false},
      {"http://example.com/", false},
      {"ftp://example.com/", false},
      {"javascript:alert(1)", false},
      {"https:example.com", false},
      {"https:/example.com", false},
      {"//example.com/", false},
      {"example.com", false},
      {"https://user@example.com/", false},
      {"https://user:pass@example.com/", false},
      {"https://@example.com/", false},
      {"https://example.com@evil.com/", false},
      {"https:///path", false},
      {"https://:443/", false},
      {"https://", false},
      {"https://[]/", false},
      {"https://example.com:443x/", false},
      {"https://exa mple.com/", false},
      {"https://exa\\mple.com/", false},
      {"https://example.com/a%2", false},
      {"https://example.com/#%zz", false},
      {"https://example.com/\r\nX: y", false},
      {"https://example.com/\n", false},
      {std::string("https://example.com/\0", 21), false},
      {"https://example.com/\t", false},
      {" https://example.com/", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(browserAddressAllowed(c.address), c.ok) << c.address.substr(0, 60);
    EXPECT_EQ(desktopCategory("browser.open", c.address), c.ok ? "browser" : "")
        << c.address.substr(0, 60);
  }
}

class OpenDesktopTest : public ::testing::Test {
 protected:
  OpenDesktopTest()
      : key_(protocol::Ed25519PrivateKey::fromSeed(std::string(32, '\x2A')).value()),
        publicKey_(protocol::encode(key_.publicKey())) {}

  protocol::Signed signText(std::string_view text) const {
    return {protocol::encode(text), protocol::encode(key_.signMessage(text).value())};
  }

  protocol::Ed25519PrivateKey key_;
  std::string publicKey_;
};

TEST_F(OpenDesktopTest, AcceptsAGoodIntent) {
  const auto s = protocol::signWith(goodIntent(), key_).value();
  auto intent = openDesktop(s.body, s.signature, publicKey_, kNowPoint);
  ASSERT_TRUE(intent);
  EXPECT_EQ(desktopText(*intent), desktopText(goodIntent()));
  EXPECT_EQ(desktopCategory(*intent), "audio");
}

TEST_F(OpenDesktopTest, ReturnsTheFirstRefusal) {
  const std::string text = desktopText(goodIntent());
  std::string withExtra = text;
  withExtra.insert(withExtra.size() - 1, R"(,"extra":1)");
  DesktopIntent longSender = goodIntent();
  longSender.sender = std::string(101, 's');
  DesktopIntent stale = goodIntent();
  stale.issued = kNow - 100;
  stale.expires = kNow - 60;
  const auto good = signText(text);
  struct Case {
    std::string name;
    protocol::Signed s;
    std::string key;
    std::string_view code;
  };
  const Case cases[] = {
      {"unknown key under a good signature", signText(withExtra), publicKey_,
       protocol::kInvalidSchema},
      {"sender of 101 characters", signText(desktopText(longSender)), publicKey_,
       protocol::kDesktopRequestDenied},
      {"expired", signText(desktopText(stale)), publicKey_, protocol::kDesktopRequestDenied},
      {"signed by another key", good, protocol::encode(std::string(32, 'z')),
       protocol::kBadSignature},
      {"signature of another body", {signText(desktopText(stale)).body, good.signature},
       publicKey_, protocol::kBadSignature},
      {"key not base64", good, "key", protocol::kInvalidEncoding},
      {"body not canonical base64", {good.body + "\n", good.signature}, publicKey_,
       protocol::kInvalidEncoding},
      {"trailing data", signText(text + " {}"), publicKey_, protocol::kTrailingJson},
  };
  for (const Case& c : cases) {
    auto intent = openDesktop(c.s.body, c.s.signature, c.key, kNowPoint);
    ASSERT_FALSE(intent) << c.name;
    EXPECT_TRUE(protocol::isRejected(intent.error(), c.code))
        << c.name << ": " << intent.error().text;
  }
}

TEST(DesktopText, FieldsInDeclaredOrderWithEscapes) {
  DesktopIntent i = goodIntent();
  i.action = "browser.open";
  i.value = "https://example.com/?a=1&b=<2>";
  EXPECT_EQ(desktopText(i),
            R"({"version":1,"kind":"desktop-command","network":"net-1","sender":"main_device",)"
            R"("target":"this-pc","id":"act-42","action":"browser.open",)"
            R"("value":"https://example.com/?a=1\u0026b=\u003c2\u003e","issued":1700000000,)"
            R"("expires":1700000030})");
  EXPECT_EQ(desktopText(DesktopIntent{}),
            R"({"version":0,"kind":"","network":"","sender":"","target":"","id":"","action":"",)"
            R"("value":"","issued":0,"expires":0})");
}

}  // namespace
}  // namespace velkoran::desktop
