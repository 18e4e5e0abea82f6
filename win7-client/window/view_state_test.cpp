/*
 * Checks the window state without a window, mostly through tables of named cases whose name is
 * printed on failure. The transcript tests compare whole strings, so headings, blank lines and
 * line ends all count. The adopt tests run sequences of views through one ViewState and look at
 * the view, draft, draft table and notice after a step, because each call depends on what the
 * previous one left. The remaining tests cover the saved drafts record, the chat list helpers and
 * the limits of integer conversion.
 */
#include "win7-client/window/view_state.hpp"

#include <climits>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velkoran::window {
namespace {
using Drafts = std::map<std::string, std::string>;

// Gives a view with a single user message. Varying lastMessage makes two views of the same
// conversation unequal, so a test can tell which of them was adopted.
json::Value conversation(const std::string& id, const std::string& lastMessage = "") {
  return {{"conversation_id", id},
          {"messages", json::Value::array({{{"role", "user"}, {"text", lastMessage}}})}};
}

// --- transcript -------------------------------------------------------------

TEST(Transcript, NoMessageListGivesNothing) {
  // The guards are met one at a time: no view, a view that is not an object, no "messages" key,
  // then "messages" of a wrong type. json::Value(nullptr) is a present view holding null, unlike
  // nullopt. The last entry passes the guards and has nothing to loop over.
  const std::optional<json::Value> views[] = {
      std::nullopt,
      json::Value(nullptr),
      json::Value::array({{{"role", "user"}, {"text", "a"}}}),
      json::Value::object(),
      json::Value{{"messages", nullptr}},
      json::Value{{"messages", "Вы:\r\nтекст"}},
      json::Value{{"messages", {{"role", "user"}, {"text", "an object, not a list"}}}},
      json::Value{{"messages", json::Value::array()}},
  };
  // dump() needs a view to be present, hence the separate label for the empty optional.
  for (const auto& v : views) EXPECT_EQ(transcript(v), "") << (v ? v->dump() : "no view");
}

TEST(Transcript, OnlyUserAndAssistantMessagesInOrder) {
  // Three entries should survive. The bare values and the inner list are dropped for not being
  // objects; "User" fails because the comparison is case-sensitive; a role that is missing or a
  // number reads as empty text and matches neither accepted role.
  const json::Value messages = json::Value::array({
      {{"role", "system"}, {"text", "скрытая инструкция"}},
      {{"role", "user"}, {"text", "Привет"}},
      "user",
      42,
      nullptr,
      json::Value::array({"user", "list"}),
      {{"role", "tool"}, {"text", "вывод"}},
      {{"role", "User"}, {"text", "не та роль"}},
      {{"role", 1}, {"text", "роль не текст"}},
      {{"text", "без роли"}},
      {{"role", "assistant"}, {"text", "Здравствуйте"}},
      {{"role", "user"}, {"text", "Ещё"}},
  });
  // The blank line follows each message, the last one included.
  EXPECT_EQ(transcript(json::Value{{"messages", messages}}),
            "Вы:\r\nПривет\r\n\r\nАгент:\r\nЗдравствуйте\r\n\r\nВы:\r\nЕщё\r\n\r\n");
}

TEST(Transcript, LineEndsAndMissingText) {
  struct Case {
    const char* name;
    json::Value message;
    std::string want;
  };
  // The expected text is the heading line, the converted text and then two CR LF. For "empty
  // lines" that makes six: one after the heading, three from the text, two closing. With "trailing
  // CR" the text is converted before the closing CR LF is appended, so its CR is not merged with
  // them. A text that is missing or not a string still leaves the heading and the blank line.
  const Case cases[] = {
      {"lone LF", {{"role", "user"}, {"text", "a\nb"}}, "Вы:\r\na\r\nb\r\n\r\n"},
      {"CR LF kept once", {{"role", "user"}, {"text", "a\r\nb"}}, "Вы:\r\na\r\nb\r\n\r\n"},
      {"lone CR stays", {{"role", "user"}, {"text", "a\rb"}}, "Вы:\r\na\rb\r\n\r\n"},
      {"CR before CR LF", {{"role", "user"}, {"text", "a\r\r\nb"}}, "Вы:\r\na\r\r\nb\r\n\r\n"},
      {"LF CR", {{"role", "user"}, {"text", "a\n\rb"}}, "Вы:\r\na\r\n\rb\r\n\r\n"},
      {"empty lines",
       {{"role", "assistant"}, {"text", "\n\r\n\n"}},
       "Агент:\r\n\r\n\r\n\r\n\r\n\r\n"},
      {"trailing CR", {{"role", "assistant"}, {"text", "x\r"}}, "Агент:\r\nx\r\r\n\r\n"},
      {"mixed", {{"role", "user"}, {"text", "1\n2\r\n3\r4"}}, "Вы:\r\n1\r\n2\r\n3\r4\r\n\r\n"},
      {"no text", {{"role", "user"}}, "Вы:\r\n\r\n\r\n"},
      {"number text", {{"role", "assistant"}, {"text", 7}}, "Агент:\r\n\r\n\r\n"},
      {"null text", {{"role", "user"}, {"text", nullptr}}, "Вы:\r\n\r\n\r\n"},
      {"list text", {{"role", "user"}, {"text", {"a", "b"}}}, "Вы:\r\n\r\n\r\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(transcript(json::Value{{"messages", json::Value::array({c.message})}}), c.want)
        << c.name;
}

// --- adopt ------------------------------------------------------------------

TEST(Adopt, SwitchingBackRestoresEachConversationsDraft) {
  ViewState s;
  adopt(s, conversation("A"));
  s.draft = "черновик A";
  // Stores the draft typed for "A"; "B" has no entry yet, so its input starts empty.
  adopt(s, conversation("B"));
  EXPECT_EQ(s.draft, "");
  EXPECT_EQ(s.current, conversation("B"));
  s.draft = "черновик B";
  // The message differs from the first view of "A", so the check on current shows that the
  // incoming view was taken while the draft came from the table.
  adopt(s, conversation("A", "новое"));
  EXPECT_EQ(s.draft, "черновик A");
  EXPECT_EQ(s.current, conversation("A", "новое"));
  adopt(s, conversation("B"));
  EXPECT_EQ(s.draft, "черновик B");
  ASSERT_TRUE(s.drafts);
  // Loading a draft copies it, so the entry for "A" remains in the table after the switch to "B".
  EXPECT_EQ(s.drafts->at("A"), "черновик A");
}

TEST(Adopt, SameConversationKeepsTheDraftAndTakesTheNewView) {
  ViewState s;
  adopt(s, conversation("A", "первое"));
  s.draft = "набираю";
  // An outdated entry is planted for the open conversation. With equal ids the swap is skipped, so
  // this entry must not replace what is being typed. The first adopt has already made the table,
  // which is why it can be dereferenced.
  s.drafts->insert_or_assign("A", "старый сохранённый");
  s.notice = "прежнее сообщение";
  adopt(s, conversation("A", "второе"));
  EXPECT_EQ(s.draft, "набираю");
  EXPECT_EQ(s.current, conversation("A", "второе"));
  EXPECT_EQ(s.notice, "");
}

TEST(Adopt, FirstViewStoresThePreTypedDraftAndLoadsTheSavedOne) {
  ViewState s;
  // With no view yet the old id is "", so this text is filed under the empty key when "A" arrives.
  s.draft = "набрано до входа";
  s.drafts = Drafts{{"A", "сохранённый A"}};
  adopt(s, conversation("A"));
  EXPECT_EQ(s.draft, "сохранённый A");
  EXPECT_EQ(s.drafts, (Drafts{{"", "набрано до входа"}, {"A", "сохранённый A"}}));

  // Without saved drafts: the table is made, the new conversation starts empty.
  ViewState fresh;
  fresh.draft = "набрано до входа";
  adopt(fresh, conversation("A"));
  EXPECT_EQ(fresh.draft, "");
  // There is no entry for "A": looking up a missing draft must not insert one.
  EXPECT_EQ(fresh.drafts, (Drafts{{"", "набрано до входа"}}));
}

TEST(Adopt, ViewWithoutAConversationIdIsTheEmptyOne) {
  // No id before and none after: nothing to swap, but the table is made.
  ViewState s;
  s.draft = "текст";
  adopt(s, json::Value{{"online", true}});
  EXPECT_EQ(s.draft, "текст");
  // Compares with an existing empty table; an unset optional would not be equal to it.
  EXPECT_EQ(s.drafts, Drafts{});
  EXPECT_EQ(s.current, (json::Value{{"online", true}}));

  // An id that is not text counts as no id, not as its JSON spelling.
  ViewState t;
  adopt(t, conversation("A"));
  t.draft = "для A";
  // Both possible keys are planted, so the loaded draft shows which one was used: "" for no id, or
  // "42" for the number's spelling.
  t.drafts->insert_or_assign("", "без разговора");
  t.drafts->insert_or_assign("42", "не тот");
  adopt(t, json::Value{{"conversation_id", 42}});
  EXPECT_EQ(t.draft, "без разговора");
  EXPECT_EQ(t.drafts->at("A"), "для A");
}

TEST(Adopt, ChangeWhileSubmissionUnsettledIsRefusedUntilItSettles) {
  struct Case {
    const char* name;
    bool sending, uncertain;
  };
  // Either flag alone is enough to refuse a change.
  const Case cases[] = {{"sending", true, false}, {"uncertain", false, true}, {"both", true, true}};
  for (const Case& c : cases) {
    ViewState s;
    // Adopted before the flags are set, since going from no conversation to "A" is itself a change
    // and would be refused.
    adopt(s, conversation("A", "задача"));
    s.draft = "задача";
    s.sending = c.sending;
    s.uncertain = c.uncertain;
    // Holds only the entry "" made by the first adopt. A refusal must leave it so, without filing
    // the draft under "A".
    const Drafts before = *s.drafts;

    adopt(s, conversation("B"));
    EXPECT_EQ(s.notice, message::kConversationChanged) << c.name;
    EXPECT_EQ(s.current, conversation("A", "задача")) << c.name;
    EXPECT_EQ(s.draft, "задача") << c.name;
    EXPECT_EQ(s.drafts, before) << c.name;

    // A view of the same conversation is still taken and clears the notice.
    adopt(s, conversation("A", "ответ"));
    EXPECT_EQ(s.current, conversation("A", "ответ")) << c.name;
    EXPECT_EQ(s.notice, "") << c.name;

    // So is losing the conversation id: it is a change too.
    adopt(s, json::Value::object());
    EXPECT_EQ(s.current, conversation("A", "ответ")) << c.name;
    EXPECT_EQ(s.notice, message::kConversationChanged) << c.name;

    // Once both flags are down the same switch goes through, and the draft as it stands at that
    // moment is the one stored.
    s.sending = s.uncertain = false;
    s.draft = "после отправки";
    adopt(s, conversation("B"));
    EXPECT_EQ(s.current, conversation("B")) << c.name;
    EXPECT_EQ(s.notice, "") << c.name;
    EXPECT_EQ(s.draft, "") << c.name;
    // "" comes from the first adopt and "A" from this switch; "B" is open but has no entry, as
    // nothing was stored for it.
    EXPECT_EQ(s.drafts, (Drafts{{"", ""}, {"A", "после отправки"}})) << c.name;
  }
}

// --- draftsToSave / SavedDrafts ---------------------------------------------

TEST(DraftsToSave, StoresTheDraftUnderTheCurrentConversation) {
  struct Case {
    const char* name;
    std::optional<json::Value> current;
    std::optional<Drafts> drafts;
    Drafts want;
  };
  // No view and a view without an id both file the draft under "". Entries of other conversations
  // are kept, and an older draft of the current one is overwritten.
  const Case cases[] = {
      {"no view, no table", std::nullopt, std::nullopt, {{"", "черновик"}}},
      {"view without id",
       json::Value{{"busy", true}},
       Drafts{{"B", "b"}},
       {{"", "черновик"}, {"B", "b"}}},
      {"current conversation",
       conversation("A"),
       Drafts{{"B", "b"}},
       {{"A", "черновик"}, {"B", "b"}}},
      {"stale stored draft replaced",
       conversation("A"),
       Drafts{{"A", "старый"}},
       {{"A", "черновик"}}},
  };
  for (const Case& c : cases) {
    ViewState s;
    // The fields are set directly because adopt would create the table and swap the draft.
    s.current = c.current;
    s.drafts = c.drafts;
    s.draft = "черновик";
    const SavedDrafts saved = draftsToSave(s, "device-7");
    EXPECT_EQ(saved.device, "device-7") << c.name;
    EXPECT_EQ(saved.drafts, c.want) << c.name;
    // The state's own table must be updated too, not just the returned copy.
    EXPECT_EQ(s.drafts, c.want) << c.name;
  }
}

TEST(SavedDrafts, RoundTripsThroughTheRecordText) {
  const SavedDrafts saved{"device-7", {{"", "до входа"}, {"A", "строка 1\r\nстрока 2"}}};
  const auto text = json::canonical(saved);
  ASSERT_TRUE(text) << text.error().text;
  // Parsed values are compared rather than text, so the check does not depend on key order or
  // escaping. The empty key and the CR LF inside a draft must survive.
  EXPECT_EQ(json::Value::parse(*text),
            (json::Value{{"device", "device-7"},
                         {"drafts", {{"", "до входа"}, {"A", "строка 1\r\nстрока 2"}}}}));

  SavedDrafts read;
  ASSERT_TRUE(json::lenient(*text, read));
  EXPECT_EQ(read.device, saved.device);
  EXPECT_EQ(read.drafts, saved.drafts);
}

// --- chat list --------------------------------------------------------------

TEST(SameChatList, ComparesOnlyIdsAndTitlesPositionByPosition) {
  const json::Value a{{"id", "A"}, {"title", "Первый"}};
  const json::Value b{{"id", "B"}, {"title", "Второй"}};
  struct Case {
    const char* name;
    std::vector<json::Value> left, right;
    bool same;
  };
  // A title that is missing, empty or not text reads as the same empty string, so such chats count
  // as equal. Order matters: the same two chats swapped make a different list.
  const Case cases[] = {
      {"both empty", {}, {}, true},
      {"equal", {a, b}, {a, b}, true},
      {"other keys ignored",
       {a},
       {{{"id", "A"}, {"title", "Первый"}, {"updated", 5}, {"pinned", true}}},
       true},
      {"one more", {a, b}, {a}, false},
      {"one against none", {a}, {}, false},
      {"swapped", {a, b}, {b, a}, false},
      {"title differs", {a}, {{{"id", "A"}, {"title", "Первый!"}}}, false},
      {"id differs", {a}, {{{"id", "A2"}, {"title", "Первый"}}}, false},
      {"missing and empty are equal", {{{"id", "A"}}}, {{{"id", "A"}, {"title", ""}}}, true},
      {"non-text title counts as empty", {{{"id", "A"}, {"title", 3}}}, {{{"id", "A"}}}, true},
      {"number id is not its spelling", {{{"id", 3}}}, {{{"id", "3"}}}, false},
  };
  // Each pair is compared both ways, so with unequal lengths the shorter list stands once on each
  // side.
  for (const Case& c : cases) {
    EXPECT_EQ(sameChatList(c.left, c.right), c.same) << c.name;
    EXPECT_EQ(sameChatList(c.right, c.left), c.same) << c.name << " (reversed)";
  }
}

TEST(ChatIndex, FirstChatWithTheViewsConversation) {
  // "B" is listed at positions 1 and 3; the search stops at the first, so 1 is expected.
  const std::vector<json::Value> chats = {{{"id", "A"}, {"title", "Первый"}},
                                          {{"id", "B"}},
                                          {{"id", "C"}},
                                          {{"id", "B"}, {"title", "дубль"}}};
  struct Case {
    const char* name;
    std::optional<json::Value> view;
    int want;
  };
  const Case cases[] = {
      {"first", conversation("A"), 0},
      {"first of two", conversation("B"), 1},
      {"middle", conversation("C"), 2},
      {"not listed", conversation("D"), -1},
      {"view without id", json::Value{{"thread_title", "A"}}, -1},
      {"no view", std::nullopt, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(chatIndex(chats, c.view), c.want) << c.name;
  EXPECT_EQ(chatIndex({}, conversation("A")), -1);
  // A number id is not its spelling.
  EXPECT_EQ(chatIndex({json::Value{{"id", 5}}}, conversation("5")), -1);
}

// --- integerPart ------------------------------------------------------------

TEST(IntegerPart, TruncatesNumbersAndGivesZeroForEverythingElse) {
  struct Case {
    const char* name;
    json::Value object;
    long long want;
  };
  // The cases reach different number branches: a plain 7 is stored as signed, a parsed 123 as
  // unsigned, and 3.9 as a double. 9223372036854775808 is LLONG_MAX + 1, the first unsigned value
  // refused. As a double the same number is 2^63 and is refused as well, while 9.0e18 is still
  // below it. Text is not converted, so "12" gives 0, and true does not count as a number.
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
  // Doubles from 2^62 up to 2^63 lie 1024 apart, so the nearest one below 2^63 is
  // 9223372036854775808 - 1024 = 9223372036854774784.
  const double below = std::nextafter(9223372036854775808.0, 0.0);  // 2^63 - 1024
  EXPECT_EQ(integerPart(json::Value{{"n", below}}, "n"), 9223372036854774784LL);
  EXPECT_EQ(integerPart(json::Value{{"n", -below}}, "n"), -9223372036854774784LL);
  EXPECT_EQ(integerPart(json::Value{{"n", 9.21e18}}, "n"), 9'210'000'000'000'000'000LL);
}

}  // namespace
}  // namespace velkoran::window
