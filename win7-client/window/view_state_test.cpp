#include "win7-client/window/view_state.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "win7-client/window/account_view_test.hpp"

namespace velkoran::window {
namespace {
using Drafts = std::map<std::string, std::string>;

identity::AccountView conversation(const std::string& id, const std::string& lastMessage = "") {
  return identity::readAccountView(
      {{"conversation_id", id},
       {"messages", json::Value::array({{{"role", "user"}, {"text", lastMessage}}})}});
}

identity::AccountView viewOf(const json::Value& answer) {
  return identity::readAccountView(answer);
}

// --- transcript -------------------------------------------------------------

TEST(Transcript, NoMessageListGivesNothing) {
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
  for (const auto& v : views) EXPECT_EQ(transcript(viewFrom(v)), "") << (v ? v->dump() : "no view");
}

TEST(Transcript, OnlyUserAndAssistantMessagesInOrder) {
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
  EXPECT_EQ(transcript(viewOf({{"messages", messages}})),
            "Вы:\r\nПривет\r\n\r\nАгент:\r\nЗдравствуйте\r\n\r\nВы:\r\nЕщё\r\n\r\n");
}

TEST(Transcript, LineEndsAndMissingText) {
  struct Case {
    const char* name;
    json::Value message;
    std::string want;
  };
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
    EXPECT_EQ(transcript(viewOf({{"messages", json::Value::array({c.message})}})), c.want)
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
  adopt(s, viewOf({{"online", true}}));
  EXPECT_EQ(s.draft, "текст");
  EXPECT_EQ(s.drafts, Drafts{});
  EXPECT_EQ(s.current, viewOf({{"online", true}}));

  // An id that is not text counts as no id, not as its JSON spelling.
  ViewState t;
  adopt(t, conversation("A"));
  t.draft = "для A";
  t.drafts->insert_or_assign("", "без разговора");
  t.drafts->insert_or_assign("42", "не тот");
  adopt(t, viewOf({{"conversation_id", 42}}));
  EXPECT_EQ(t.draft, "без разговора");
  EXPECT_EQ(t.drafts->at("A"), "для A");
}

TEST(Adopt, ChangeWhileSubmissionUnsettledIsRefusedUntilItSettles) {
  struct Case {
    const char* name;
    bool sending, uncertain;
  };
  const Case cases[] = {{"sending", true, false}, {"uncertain", false, true}, {"both", true, true}};
  for (const Case& c : cases) {
    ViewState s;
    adopt(s, conversation("A", "задача"));
    s.draft = "задача";
    s.sending = c.sending;
    s.uncertain = c.uncertain;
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
    adopt(s, viewOf(json::Value::object()));
    EXPECT_EQ(s.current, conversation("A", "ответ")) << c.name;
    EXPECT_EQ(s.notice, message::kConversationChanged) << c.name;

    s.sending = s.uncertain = false;
    s.draft = "после отправки";
    adopt(s, conversation("B"));
    EXPECT_EQ(s.current, conversation("B")) << c.name;
    EXPECT_EQ(s.notice, "") << c.name;
    EXPECT_EQ(s.draft, "") << c.name;
    EXPECT_EQ(s.drafts, (Drafts{{"", ""}, {"A", "после отправки"}})) << c.name;
  }
}

// --- draftsToSave / SavedDrafts ---------------------------------------------

TEST(DraftsToSave, StoresTheDraftUnderTheCurrentConversation) {
  struct Case {
    const char* name;
    std::optional<identity::AccountView> current;
    std::optional<Drafts> drafts;
    Drafts want;
  };
  const Case cases[] = {
      {"no view, no table", std::nullopt, std::nullopt, {{"", "черновик"}}},
      {"view without id",
       viewOf({{"busy", true}}),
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
    s.current = c.current;
    s.drafts = c.drafts;
    s.draft = "черновик";
    const SavedDrafts saved = draftsToSave(s, "device-7");
    EXPECT_EQ(saved.device, "device-7") << c.name;
    EXPECT_EQ(saved.drafts, c.want) << c.name;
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
  const std::vector<json::Value> chats = {{{"id", "A"}, {"title", "Первый"}},
                                          {{"id", "B"}},
                                          {{"id", "C"}},
                                          {{"id", "B"}, {"title", "дубль"}}};
  struct Case {
    const char* name;
    std::optional<identity::AccountView> view;
    int want;
  };
  const Case cases[] = {
      {"first", conversation("A"), 0},
      {"first of two", conversation("B"), 1},
      {"middle", conversation("C"), 2},
      {"not listed", conversation("D"), -1},
      {"view without id", viewOf({{"thread_title", "A"}}), -1},
      {"no view", std::nullopt, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(chatIndex(chats, c.view), c.want) << c.name;
  EXPECT_EQ(chatIndex({}, conversation("A")), -1);
  // A number id is not its spelling.
  EXPECT_EQ(chatIndex({json::Value{{"id", 5}}}, conversation("5")), -1);
}

}  // namespace
}  // namespace velkoran::window
