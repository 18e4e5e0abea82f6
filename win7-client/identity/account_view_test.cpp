#include "win7-client/identity/account_view.hpp"

#include <climits>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace velkoran::identity {
namespace {

// A failure shows the two records' texts.
std::string text(const AccountView& view) {
  const auto canonical = json::canonical(view);
  return canonical ? *canonical : canonical.error().text;
}

AccountView full() {
  AccountView v;
  v.conversationId = "0123456789abcdef0123456789abcdef";
  v.hostId = "main-1";
  v.threadTitle = "Ремонт кухни";
  v.online = true;
  v.codexConnected = true;
  v.busy = true;
  v.selectionRevision = 7;
  v.messages = {{"user", "Привет"}, {"assistant", "Здравствуйте"}};
  return v;
}

const json::Value kFull = {
    {"conversation_id", "0123456789abcdef0123456789abcdef"},
    {"host_id", "main-1"},
    {"thread_title", "Ремонт кухни"},
    {"online", true},
    {"codex_connected", true},
    {"busy", true},
    {"selection_revision", 7},
    {"messages", json::Value::array({{{"role", "user"}, {"text", "Привет"}},
                                     {{"role", "assistant"}, {"text", "Здравствуйте"}}})},
};

// Each case changes one field of the full answer, or the answer's shape.
TEST(ReadAccountView, EveryFieldAsTheWindowAlwaysReadIt) {
  struct Case {
    const char* name;
    json::Value answer;
    AccountView want;
  };
  auto changed = [](const char* key, json::Value value) {
    json::Value answer = kFull;
    answer[key] = std::move(value);
    return answer;
  };
  auto without = [](const char* key) {
    json::Value answer = kFull;
    answer.erase(key);
    return answer;
  };
  auto with = [](auto change) {
    AccountView v = full();
    change(v);
    return v;
  };
  const Case cases[] = {
      {"every field", kFull, full()},
      {"unknown fields ignored",
       [] {
         json::Value a = kFull;
         a["selected_id"] = "p1";
         a["messages"][0]["id"] = 3;
         return a;
       }(),
       full()},
      {"not an object", json::Value::array({kFull}), {}},
      {"null", json::Value(nullptr), {}},
      {"text", json::Value("online"), {}},
      {"empty object", json::Value::object(), {}},
      {"no conversation id", without("conversation_id"),
       with([](AccountView& v) { v.conversationId.clear(); })},
      {"number conversation id", changed("conversation_id", 42),
       with([](AccountView& v) { v.conversationId.clear(); })},
      {"null host", changed("host_id", nullptr), with([](AccountView& v) { v.hostId.clear(); })},
      {"list title", changed("thread_title", {"a"}),
       with([](AccountView& v) { v.threadTitle.clear(); })},
      {"online as text", changed("online", "true"), with([](AccountView& v) { v.online = false; })},
      {"connected as 1", changed("codex_connected", 1),
       with([](AccountView& v) { v.codexConnected = false; })},
      {"no busy", without("busy"), with([](AccountView& v) { v.busy = false; })},
      {"busy false", changed("busy", false), with([](AccountView& v) { v.busy = false; })},
      {"revision a fraction", changed("selection_revision", 3.9),
       with([](AccountView& v) { v.selectionRevision = 3; })},
      {"revision as text", changed("selection_revision", "7"),
       with([](AccountView& v) { v.selectionRevision = 0; })},
      {"no messages", without("messages"), with([](AccountView& v) { v.messages.clear(); })},
      {"messages an object", changed("messages", {{"role", "user"}, {"text", "x"}}),
       with([](AccountView& v) { v.messages.clear(); })},
      {"messages an object of objects",
       changed("messages", {{"first", {{"role", "user"}, {"text", "x"}}}}),
       with([](AccountView& v) { v.messages.clear(); })},
      {"messages that are not objects left out",
       changed("messages", json::Value::array({"user",
                                               42,
                                               nullptr,
                                               json::Value::array({"a"}),
                                               {{"role", "user"}, {"text", "Ещё"}}})),
       with([](AccountView& v) {
         v.messages = {{"user", "Ещё"}};
       })},
      {"a message's fields read one by one",
       changed("messages", json::Value::array({{{"role", 1}, {"text", "роль не текст"}},
                                               {{"text", "без роли"}},
                                               {{"role", "user"}, {"text", 7}},
                                               json::Value::object()})),
       with([](AccountView& v) {
         v.messages = {{"", "роль не текст"}, {"", "без роли"}, {"user", ""}, {"", ""}};
       })},
  };
  for (const Case& c : cases) EXPECT_EQ(text(readAccountView(c.answer)), text(c.want)) << c.name;
}

// --- integerPart ------------------------------------------------------------

TEST(IntegerPart, TruncatesNumbersAndGivesZeroForEverythingElse) {
  struct Case {
    const char* name;
    json::Value object;
    long long want;
  };
  const Case cases[] = {
      {"fraction", {{"n", 3.9}}, 3},
      {"negative fraction toward zero", {{"n", -2.5}}, -2},
      {"small negative", {{"n", -0.5}}, 0},
      {"integer", {{"n", 7}}, 7},
      {"negative integer", {{"n", -7}}, -7},
      {"parsed unsigned", json::Value::parse(R"({"n": 123})"), 123},
      {"largest integer", {{"n", LLONG_MAX}}, LLONG_MAX},
      {"smallest integer", {{"n", LLONG_MIN}}, LLONG_MIN},
      {"unsigned beyond range", {{"n", ULLONG_MAX}}, 0},
      {"unsigned just beyond range", {{"n", 9223372036854775808ULL}}, 0},
      {"huge double", {{"n", 1e300}}, 0},
      {"huge negative double", {{"n", -1e300}}, 0},
      {"double 2^63", {{"n", 9223372036854775808.0}}, 0},
      {"double -2^64", {{"n", -18446744073709551616.0}}, 0},
      {"large in-range double", {{"n", 9.0e18}}, 9'000'000'000'000'000'000LL},
      {"infinity", {{"n", std::numeric_limits<double>::infinity()}}, 0},
      {"not a number", {{"n", std::nan("")}}, 0},
      {"text", {{"n", "12"}}, 0},
      {"true", {{"n", true}}, 0},
      {"null", {{"n", nullptr}}, 0},
      {"list", {{"n", {1}}}, 0},
      {"missing", {{"m", 4}}, 0},
      {"not an object", json::Value::array({"n", 4}), 0},
      {"a bare number", json::Value(4), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(integerPart(c.object, "n"), c.want) << c.name;
}

// The largest doubles below 2^63 have an integer part that fits a long long.
TEST(IntegerPart, DoublesJustBelowTwoToThe63StillHaveAnIntegerPart) {
  const double below = std::nextafter(9223372036854775808.0, 0.0);  // 2^63 - 1024
  EXPECT_EQ(integerPart(json::Value{{"n", below}}, "n"), 9223372036854774784LL);
  EXPECT_EQ(integerPart(json::Value{{"n", -below}}, "n"), -9223372036854774784LL);
  EXPECT_EQ(integerPart(json::Value{{"n", 9.21e18}}, "n"), 9'210'000'000'000'000'000LL);
}

}  // namespace
}  // namespace velkoran::identity
