/*
 * Tests the device list's texts and menus against exact Russian strings, without a window or a
 * service. Most cases start from one sample device, change a single field and compare the result.
 * Malformed input is included on purpose: these functions must give a usable text or menu for
 * fields that are missing or have the wrong type.
 */
#include "win7-client/window/device_list.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "build_settings.hpp"

namespace velkoran::window {
namespace {

// The id is "dev-2", so a case passing "dev-1" as its own id describes somebody else's device.
json::Value device(const std::string& state) {
  return {{"id", "dev-2"}, {"name", "Ноутбук"}, {"access_state", state}, {"display_id", "17"}};
}

// The object is taken by value, so the change is made to a copy and the helper can wrap device()
// directly inside a table row.
json::Value with(json::Value object, const std::string& key, json::Value value) {
  object[key] = std::move(value);
  return object;
}

TEST(DeviceLine, CategoryStateNumberAndMarks) {
  struct Case {
    const char* name;
    json::Value device;
    std::string own;
    std::string want;
  };
  // The rows fix three rules. Flags count only as JSON true, so the text "true" adds no mark.
  // Marks keep their order, online before own device. The own id must match in full: "dev-" does
  // not match "dev-2". The last two rows show that the separators stay even when no field could be
  // read.
  const Case cases[] = {
      {"active", device("active"), "dev-1", "[Устройство] Ноутбук · active · №17"},
      {"blocked", device("blocked"), "dev-1", "[Бан-лист] Ноутбук · blocked · №17"},
      {"forgotten", device("forgotten"), "dev-1", "[Забытые] Ноутбук · forgotten · №17"},
      {"revoked", with(device("active"), "revoked", true), "dev-1",
       "[Забытые] Ноутбук · active · №17"},
      {"revoked false", with(device("active"), "revoked", false), "dev-1",
       "[Устройство] Ноутбук · active · №17"},
      {"revoked as text", with(device("active"), "revoked", "true"), "dev-1",
       "[Устройство] Ноутбук · active · №17"},
      {"blocked and revoked", with(device("blocked"), "revoked", true), "dev-1",
       "[Бан-лист] Ноутбук · blocked · №17"},
      {"online", with(device("active"), "online", true), "dev-1",
       "[Устройство] Ноутбук · active · №17 · онлайн"},
      {"online as text", with(device("active"), "online", "true"), "dev-1",
       "[Устройство] Ноутбук · active · №17"},
      {"own", device("active"), "dev-2", "[Устройство] Ноутбук · active · №17 · это устройство"},
      {"own and online", with(device("blocked"), "online", true), "dev-2",
       "[Бан-лист] Ноутбук · blocked · №17 · онлайн · это устройство"},
      {"own id is a prefix", device("active"), "dev-", "[Устройство] Ноутбук · active · №17"},
      {"fields missing", json::Value{{"id", "dev-2"}}, "dev-1", "[Устройство]  ·  · №"},
      {"not an object", json::Value::array({"online", "revoked"}), "dev-1", "[Устройство]  ·  · №"},
  };
  for (const Case& c : cases) EXPECT_EQ(deviceLine(c.device, c.own), c.want) << c.name;
}

TEST(DeviceActions, MenuPerAccessState) {
  using Menu = std::vector<std::pair<std::string, std::string>>;
  // This menu is also the fallback, which is why the rows without a readable state expect it too.
  const Menu usual = {{"Заблокировать", "block"},
                      {"Забыть устройство", "forget"},
                      {"Отключить вход", "disconnect"}};
  struct Case {
    const char* name;
    json::Value device;
    Menu want;
  };
  const Case cases[] = {
      {"blocked", device("blocked"), {{"Разблокировать", "unblock"}}},
      {"forgotten", device("forgotten"), {{"Восстановить", "restore"}}},
      {"active", device("active"), usual},
      {"revoked but active", with(device("active"), "revoked", true), usual},
      {"no state", json::Value{{"name", "Ноутбук"}}, usual},
      {"not an object", json::Value(nullptr), usual},
  };
  for (const Case& c : cases) {
    // DeviceAction has no comparison operator, so label and action are copied into pairs that
    // EXPECT_EQ can compare, order included.
    Menu got;
    for (const DeviceAction& a : deviceActions(c.device)) got.emplace_back(a.label, a.action);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Only the beginning is compared, which leaves the explanation after it free to be reworded.
TEST(DeviceActionQuestion, NamesTheDeviceAndTheAction) {
  EXPECT_TRUE(deviceActionQuestion(device("active"), "forget")
                  .starts_with("Устройство: Ноутбук\r\nДействие: forget\r\n"));
  // A device without a name still gets a question, with the name left empty.
  EXPECT_TRUE(deviceActionQuestion(json::Value{{"name", 5}}, "block")
                  .starts_with("Устройство: \r\nДействие: block\r\n"));
}

TEST(DirectoryAccountText, NetworkUserDeviceAndClient) {
  // Built from the settings so that the expectation holds for whichever client id is configured.
  const std::string tail = "\r\nID: dev-1 · Windows7 · " + std::string(settings::kClientId);
  EXPECT_EQ(directoryAccountText(json::Value{{"name", "Дом"}}, "ivan", "dev-1"),
            "Сеть: Дом · Аккаунт: ivan" + tail);
  EXPECT_EQ(directoryAccountText(json::Value(nullptr), "ivan", "dev-1"),
            "Сеть:  · Аккаунт: ivan" + tail);
}

}  // namespace
}  // namespace velkoran::window
