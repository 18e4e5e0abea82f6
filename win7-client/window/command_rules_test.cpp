/*
 * Checks the window's rules and their exact user-visible texts without creating a window. Most
 * tests run a table of cases through one function and print the case's name or input on a
 * mismatch. The update texts are compared with literals, so a change of wording or of the build
 * settings shows up here.
 */
#include "win7-client/window/command_rules.hpp"

#include <string>

#include <gtest/gtest.h>

#include "build_settings.hpp"
#include "win7-client/tasks/submission.hpp"

namespace velkoran::window {
namespace {

// The limits are 3 bytes for a login and 10 for a password. A Cyrillic letter takes two bytes in
// UTF-8, so five of them just reach the password limit, while four and a digit make 9 and fall
// short.
TEST(CredentialsTooShort, CountsBytesNotLetters) {
  struct Case {
    const char* name;
    std::string login, password;
    bool tooShort;
  };
  const Case cases[] = {
      {"both long enough", "abc", "1234567890", false},
      {"password of 9 bytes", "abc", "123456789", true},
      {"login of 2 bytes", "ab", "1234567890", true},
      {"Cyrillic password of 5 letters, 10 bytes", "abc", "парол", false},
      {"Cyrillic 4 letters and a digit, 9 bytes", "abc", "паро1", true},
      {"one Cyrillic letter login, 2 bytes", "я", "1234567890", true},
      {"Cyrillic letter and a digit login, 3 bytes", "я1", "1234567890", false},
      {"both empty", "", "", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(credentialsTooShort(c.login, c.password), c.tooShort) << c.name;
}

// White space around real text does not make a task blank, and a single dot is already a task.
TEST(BlankTask, OnlyWhiteSpaceIsBlank) {
  struct Case {
    std::string text;
    bool blank;
  };
  const Case cases[] = {
      {"", true},      {" ", true},    {"   ", true},
      {"\t\t", true},  {"\r\n", true}, {" \r\n\t \r\n", true},
      {"  x ", false}, {"x", false},   {"\r\nзадача\r\n", false},
      {".", false},
  };
  for (const Case& c : cases) EXPECT_EQ(blankTask(c.text), c.blank) << '"' << c.text << '"';
}

// The digest is made from one known conversation and text, and the table changes one of the two at
// a time. A later check moves the first letter of the text to the end of the conversation id: the
// joined characters are the same, yet the digest must differ.
TEST(HoldsSubmission, OnlyThatConversationAndExactlyThatText) {
  const std::string digest = tasks::taskDigest("conv-1", "Собери отчёт");
  struct Case {
    const char* name;
    std::string conversation, input;
    bool holds;
  };
  const Case cases[] = {
      {"same", "conv-1", "Собери отчёт", true},
      {"other conversation", "conv-2", "Собери отчёт", false},
      {"no conversation", "", "Собери отчёт", false},
      {"trailing space", "conv-1", "Собери отчёт ", false},
      {"CR LF added", "conv-1", "Собери отчёт\r\n", false},
      {"edited", "conv-1", "Собери отчёт за май", false},
      {"emptied", "conv-1", "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(holdsSubmission(c.conversation, c.input, digest), c.holds) << c.name;

  // The conversation and the text are not simply run together.
  EXPECT_FALSE(holdsSubmission("conv-1С", "обери отчёт", digest));
  EXPECT_FALSE(holdsSubmission("", "", ""));
}

// The expected results hold only while settings::kVersion is 0.8.1 and settings::kBuild is 11:
// build 12 is offered and build 11 is not. Raising either setting means updating this table.
TEST(UpdateOffer, OnlyABuildAboveThisOneIsOffered) {
  release::Release release;
  release.Version = "0.8.2";
  struct Case {
    const char* name;
    Result<release::Release> checked;
    std::string text;
    bool installable;
  };
  // Each release keeps version 0.8.2 and differs only in its build. Build 5 is therefore refused
  // although its version text looks newer than the current one.
  const auto withBuild = [&](std::int64_t build) {
    release::Release r = release;
    r.Build = build;
    return Result<release::Release>(r);
  };
  const Case cases[] = {
      {"newer", withBuild(12), "Текущая версия: 0.8.1\r\nДоступно обновление 0.8.2. Подпись проверена.",
       true},
      {"the same build", withBuild(11), "Текущая версия: 0.8.1\r\nУстановлена актуальная версия.",
       false},
      {"an older build", withBuild(5), "Текущая версия: 0.8.1\r\nУстановлена актуальная версия.",
       false},
      {"a failed check", fail("Сервер обновлений недоступен"),
       "Текущая версия: 0.8.1\r\nСервер обновлений недоступен", false},
  };
  for (const Case& c : cases) {
    const UpdateOffer offer = updateOffer(c.checked);
    EXPECT_EQ(offer.text, c.text) << c.name;
    EXPECT_EQ(offer.installable, c.installable) << c.name;
  }
}

// One percent of 4138204 is 41382.04 bytes, so 41382 still shows 0% and 41383 shows 1%. One byte
// short of the end stays at 99%, so 100% appears only for a complete archive. An unknown size of 0
// shows 0%.
TEST(UpdateProgress, WholePercentOfTheArchiveRoundedDown) {
  struct Case {
    std::size_t received;
    std::int64_t size;
    std::string text;
  };
  for (const Case& c : {Case{0, 4'138'204, "0%"}, Case{41'383, 4'138'204, "1%"},
                        Case{41'382, 4'138'204, "0%"}, Case{4'138'203, 4'138'204, "99%"},
                        Case{4'138'204, 4'138'204, "100%"},
                        // bytes × 100 must not overflow for the largest archive
                        Case{2'147'483'648, 2'147'483'648, "100%"}, Case{5, 0, "0%"}})
    EXPECT_EQ(downloadProgress(c.received, c.size), c.text) << c.received << "/" << c.size;
}

// Phases are spelled out as strings rather than taken from the constants, so a changed constant
// fails here instead of going unnoticed. The empty string stands for a phase that matches none of
// the known ones and must not end the following.
TEST(UpdateFinished, OnlyFinalPhasesOfAHandedOffJobEndTheFollowing) {
  EXPECT_EQ(finishedUpdateText("verified_after_updater_exit"),
            "Обновление установлено и проверено. Версия " + std::string(settings::kVersion));
  for (std::string_view phase : {"requires_review", "rolled_back"})
    EXPECT_EQ(finishedUpdateText(phase), std::string(message::kUpdateNotVerified)) << phase;
  // "failed" ends a job before any new window exists, so it never reaches one.
  for (std::string_view phase : {"prepared", "preparing", "ready_to_close", "swapping",
                                 "starting_new_ui", "new_ui_started", "failed", ""})
    EXPECT_EQ(finishedUpdateText(phase), std::nullopt) << phase;
}

}  // namespace
}  // namespace velkoran::window
