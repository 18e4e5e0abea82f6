/*
 * Checks that saved choices reach the client only for the device that saved them and only when
 * they are real booleans. Each case gives its records as JSON text, which goes through the lenient
 * reader and then through the restore functions into a client on a scripted exchange. The result
 * is compared twice, as the returned check-box state and as what the client itself reports. One
 * client serves all cases of a test, so every case first sets the session anew.
 */
#include "win7-client/service/preferences.hpp"

#include <gtest/gtest.h>

#include "win7-client/service/scripted_exchange_test.hpp"

namespace velkoran::service {
namespace {

// A record as the loader hands it over: read leniently, absent when unreadable.
template <class R>
std::optional<R> record(std::string_view text) {
  // Empty text stands for a record that was never saved.
  if (text.empty()) return std::nullopt;
  R r;
  // A wrong type for a declared field, such as the number 7 as device id, makes the whole record
  // absent rather than partly filled.
  if (!json::lenient(text, r)) return std::nullopt;
  return r;
}

class PreferencesTest : public ::testing::Test {
 protected:
  PreferencesTest() : client_(scriptedClient(http_)) {
    client_->setSession({"token", "dev-A", "anna"});
  }
  // Points into the exchange that client_ owns. It is declared before client_ so that its
  // initializer runs first and does not overwrite the pointer scriptedClient stores during
  // construction.
  ScriptedExchange* http_ = nullptr;
  std::unique_ptr<service::Client> client_;
};

TEST_F(PreferencesTest, PermissionsApplyOnlyForThisDeviceAndOnlyWhenTrue) {
  struct Case {
    const char* name;
    std::string device;
    const char* status;
    const char* youtube;
    const char* desktop;
    RestoredPermissions want;
  };
  // Only true as a JSON boolean grants: in the third case 1, false and null are dropped and "lock"
  // alone remains.
  const Case cases[] = {
      {"all granted",
       "dev-A",
       R"({"device_id":"dev-A","status":true})",
       R"({"device_id":"dev-A","youtube":true})",
       R"({"device_id":"dev-A","grants":{"apps":true,"browser":true,"audio":true,"lock":true,
           "files_read":true,"files_write":true}})",
       {true,
        true,
        {{"apps", true},
         {"browser", true},
         {"audio", true},
         {"lock", true},
         {"files_read", true},
         {"files_write", true}}}},
      {"another device",
       "dev-A",
       R"({"device_id":"dev-B","status":true})",
       R"({"device_id":"dev-B","youtube":true})",
       R"({"device_id":"dev-B","grants":{"apps":true}})",
       {}},
      {"explicit false and non-booleans",
       "dev-A",
       R"({"device_id":"dev-A","status":false})",
       R"({"device_id":"dev-A","youtube":"true"})",
       R"({"device_id":"dev-A","grants":{"apps":1,"browser":false,"audio":null,"lock":true}})",
       {false, false, {{"lock", true}}}},
      {"unknown categories are not granted",
       "dev-A",
       "",
       "",
       R"({"device_id":"dev-A","grants":{"camera":true,"files_write":true}})",
       {false, false, {{"files_write", true}}}},
      {"missing and unreadable records",
       "dev-A",
       "",
       R"({"device_id":7,"youtube":true})",
       R"({"device_id":"dev-A","grants":[true]})",
       {}},
      {"records without a device id never apply, not even signed out",
       "",
       R"({"status":true})",
       R"({"youtube":true})",
       R"({"grants":{"apps":true}})",
       {}},
  };
  for (const Case& c : cases) {
    // The expectations rely on this dropping the grants of the case before: "another device"
    // expects none right after "all granted".
    client_->setSession({"token", c.device, "anna"});
    const RestoredPermissions got = restorePermissions(
        *client_, c.device, record<StatusPermission>(c.status),
        record<YouTubePermission>(c.youtube), record<DesktopPermissions>(c.desktop));
    EXPECT_EQ(got, c.want) << c.name;
    // The client holds exactly what the check boxes show.
    EXPECT_EQ(client_->allowStatus(), c.want.status) << c.name;
    EXPECT_EQ(client_->allowYouTube(), c.want.youtube) << c.name;
    EXPECT_EQ(client_->desktopGrants(), c.want.grants) << c.name;
  }
}

TEST_F(PreferencesTest, AIAccessStaysOnUnlessThisDeviceSavedOff) {
  struct Case {
    const char* name;
    const char* saved;
    bool on;
  };
  // The last text lacks its closing brace, so it cannot be read and its false has no effect.
  const Case cases[] = {
      {"nothing saved", "", true},
      {"saved off", R"({"device_id":"dev-A","full_access":false})", false},
      {"saved on", R"({"device_id":"dev-A","full_access":true})", true},
      {"not a boolean counts as off", R"({"device_id":"dev-A","full_access":"yes"})", false},
      {"key missing counts as off", R"({"device_id":"dev-A"})", false},
      {"another device", R"({"device_id":"dev-B","full_access":false})", true},
      {"unreadable", R"({"device_id":"dev-A","full_access":false)", true},
  };
  for (const Case& c : cases) {
    client_->setSession({"token", "dev-A", "anna"});  // full AI access back on
    EXPECT_EQ(restoreAIAccess(*client_, "dev-A", record<AIAccess>(c.saved)), c.on) << c.name;
    // The returned value and the client's state must agree, whether or not the record applied.
    EXPECT_EQ(client_->fullAI(), c.on) << c.name;
  }
}

}  // namespace
}  // namespace velkoran::service
