#include "win7-client/window/layout.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace velkoran::window {

// GoogleTest finds this printer by argument-dependent lookup, so it has to stay in Rect's own
// namespace and not move into the unnamed one below. A failed comparison then reads {130, 30,
// 1020, 740} instead of raw bytes.
void PrintTo(const Rect& r, std::ostream* os) {
  *os << "{" << r.left << ", " << r.top << ", " << r.width << ", " << r.height << "}";
}

namespace {

using C = Control;

// Below the cap the window keeps 16 pixels free on each side: a 1024 × 600 work area gives 992 ×
// 568 at (16, 16). Once capped it is centred: 1280 wide gives left = (1280 - 1020) / 2 = 130.
TEST(InitialWindow, CentredAndCapped) {
  struct Case {
    Rect work, window;
  };
  // The edges: 1052 × 772 is exactly the cap plus both margins, and its origin (100, 40) is added
  // to the result. 1053 leaves 33 spare pixels, and half of that rounds down to 16. A 100 × 100
  // area does not shrink the window to 68 but gives the full size, so left becomes (100 - 1020) /
  // 2 = -460.
  const Case cases[] = {
      {{0, 0, 1280, 800}, {130, 30, 1020, 740}},    {{0, 0, 1024, 600}, {16, 16, 992, 568}},
      {{0, 0, 1920, 1040}, {450, 150, 1020, 740}},  {{0, 0, 800, 560}, {16, 16, 768, 528}},
      {{100, 40, 1052, 772}, {116, 56, 1020, 740}}, {{0, 0, 100, 100}, {-460, -320, 1020, 740}},
      {{0, 0, 1053, 773}, {16, 16, 1020, 740}},
  };
  for (const auto& c : cases) EXPECT_EQ(initialWindow(c.work), c.window);
}

TEST(Controls, CreationOrderIdsAndClasses) {
  const std::vector<int> ids = {100, 109, 101, 254, 211, 212, 110, 111, 112, 106, 113, 107, 102,
                                103, 104, 105, 250, 251, 252, 253, 121, 108, 120, 220, 221, 222,
                                223, 224, 225, 226, 227, 260, 261, 262, 263, 267, 274, 268, 275,
                                269, 270, 272, 273, 264, 265, 271, 266, 200, 201, 230, 231, 240,
                                241, 242, 243, 244, 245, 246, 202, 210, 211, 203, 204};
  ASSERT_EQ(ids.size(), controls().size());
  for (int i = 0; i < kControlCount; ++i) {
    EXPECT_EQ(controls()[i].id, ids[i]) << "control #" << i + 1;
    EXPECT_EQ(static_cast<int>(controls()[i].control), i);
  }
  // Spot checks of the columns that are easy to swap.
  EXPECT_EQ(spec(C::kVersionText).className, "STATIC");
  EXPECT_EQ(spec(C::kSignOut).className, "BUTTON");
  EXPECT_EQ(spec(C::kVersionText).text,
            "Текущая версия: 0.8.1\r\nОбновления проверяются по цифровой подписи. Вход и "
            "черновики сохраняются.");
  EXPECT_EQ(spec(C::kSend).style, 0x1000Bu);
  EXPECT_EQ(spec(C::kSend).setup, kDisabled);
  EXPECT_EQ(spec(C::kInstallUpdate).setup, kDisabled);
  EXPECT_EQ(spec(C::kTranscript).textLimit, 2'000'000);
  EXPECT_EQ(spec(C::kTaskInput).style, 0xA01044u);
  EXPECT_EQ(spec(C::kNameBox).cueBanner, "Новое имя или путь назначения");
}

// Whole sets are compared, so a control that gains a flag fails the test just as one that loses it
// does.
TEST(Controls, OnlyTheListedOnesAreDisabledOrGetTheTitleFont) {
  std::set<C> disabled, titled, margins;
  for (const auto& s : controls()) {
    // The flags are bits, so they are tested with a mask; a row could carry two of them and would
    // then land in both sets.
    if (s.setup & kDisabled) disabled.insert(s.control);
    if (s.setup & kTitleFont) titled.insert(s.control);
    if (s.setup & kMargins) margins.insert(s.control);
  }
  // The outer parentheses are needed: the preprocessor does not treat braces as grouping, so the
  // comma in the list would otherwise split the macro's arguments.
  EXPECT_EQ(disabled, (std::set{C::kSend, C::kInstallUpdate}));
  EXPECT_EQ(titled, (std::set{C::kConversationTitle, C::kHeading}));
  EXPECT_EQ(margins, (std::set{C::kTranscript, C::kTaskInput}));
}

TEST(TabButtons, NumbersAndStripOrder) {
  // The last two rows are ids of controls that are not tab buttons, which must yield -1 and not
  // some valid tab.
  const std::pair<int, int> numbers[] = {{200, 0}, {201, 1}, {202, 2},  {230, 3},
                                         {231, 4}, {260, 5}, {211, -1}, {203, -1}};
  for (auto [id, tab] : numbers) EXPECT_EQ(tabOfButton(id), tab) << id;
  // A strip position is not a tab number: positions 2, 3 and 4 hold ids 231, 230 and 202, which
  // select tabs 4, 3 and 2.
  const int strip[] = {200, 201, 231, 230, 202, 260};
  for (int i = 0; i < kTabCount; ++i) EXPECT_EQ(spec(stripButton(i)).id, strip[i]);
}

TEST(Presses, AQuickSecondPressOnAnOwnerDrawnButtonStillCounts) {
  // The code alone cannot decide, since its meaning depends on the kind of control: 5 is a press
  // from id 203 but an edit change from id 112. An id that matches no control has to give false.
  struct Case {
    int id, code;
    bool press;
  } cases[] = {
      {203, 0, true},    // «Проверить обновления» pressed
      {203, 5, true},    // pressed again within the double-click time
      {200, 5, true},    // a tab button is owner-drawn too
      {106, 5, false},   // a plain push button reports its second press as a click itself
      {105, 5, false},   // a check box
      {112, 5, false},   // the same number from a combo box is an edit change
      {112, 1, false},   // a selection change
      {203, 6, false},   // focus
      {999, 5, false},   // no such control
  };
  for (const auto& c : cases) EXPECT_EQ(isPress(c.id, c.code), c.press) << c.id << " " << c.code;
}

// Two sizes show what each edge is tied to. From large to floor the client loses 370 pixels of
// width and 190 of height: kSend keeps its width and moves left from 840 to 470, while kTranscript
// keeps its left edge and shrinks from 980 to 610.
struct Expected {
  C control;
  Rect large;  // client 1020 × 740
  // This floor is 650 wide, narrower than the 690 of kMinimumClient, so the two limits are
  // separate numbers.
  Rect floor;  // client at or below 650 × 550
};

const Expected kRects[] = {
    {C::kTabChat, {20, 16, 157, 38}, {20, 16, 95, 38}},
    {C::kTabNetwork, {183, 16, 157, 38}, {121, 16, 95, 38}},
    {C::kTabAccess, {346, 16, 157, 38}, {222, 16, 95, 38}},
    {C::kTabAccount, {509, 16, 157, 38}, {323, 16, 95, 38}},
    {C::kTabUpdates, {672, 16, 157, 38}, {424, 16, 95, 38}},
    {C::kTabFiles, {835, 16, 157, 38}, {525, 16, 95, 38}},
    {C::kStatus, {20, 710, 980, 22}, {20, 520, 610, 22}},
    {C::kHeading, {24, 76, 972, 34}, {24, 76, 602, 34}},
    {C::kConversationTitle, {20, 72, 980, 32}, {20, 72, 610, 32}},
    {C::kConversationPicker, {20, 112, 802, 220}, {20, 112, 432, 220}},
    {C::kOpenForAll, {832, 112, 168, 32}, {462, 112, 168, 32}},
    {C::kTranscript, {20, 156, 980, 402}, {20, 156, 610, 212}},
    {C::kTaskInput, {20, 572, 800, 84}, {20, 382, 430, 84}},
    {C::kSend, {840, 572, 160, 42}, {470, 382, 160, 42}},
    {C::kCheckSubmission, {840, 622, 160, 34}, {470, 432, 160, 34}},
    {C::kFullAI, {22, 668, 976, 30}, {22, 478, 606, 30}},
    {C::kAccountText, {24, 172, 972, 80}, {24, 172, 602, 80}},
    {C::kLoginLabel, {24, 266, 260, 24}, {24, 266, 260, 24}},
    {C::kLogin, {24, 294, 972, 36}, {24, 294, 602, 36}},
    {C::kPasswordLabel, {24, 344, 260, 24}, {24, 344, 260, 24}},
    {C::kPassword, {24, 372, 972, 36}, {24, 372, 602, 36}},
    {C::kSignIn, {24, 430, 150, 38}, {24, 430, 150, 38}},
    {C::kSwitchAccount, {184, 430, 210, 38}, {184, 430, 210, 38}},
    {C::kSignOut, {404, 430, 150, 38}, {404, 430, 150, 38}},
    {C::kDeliveries, {24, 480, 972, 32}, {24, 480, 602, 32}},
    {C::kGrantApps, {24, 174, 486, 32}, {24, 174, 301, 32}},
    {C::kGrantBrowser, {510, 174, 486, 32}, {325, 174, 301, 32}},
    {C::kGrantAudio, {24, 212, 486, 32}, {24, 212, 301, 32}},
    {C::kGrantLock, {510, 212, 486, 32}, {325, 212, 301, 32}},
    {C::kDiagnostics, {24, 250, 972, 28}, {24, 250, 602, 28}},
    {C::kYouTube, {24, 282, 972, 28}, {24, 282, 602, 28}},
    {C::kPairingStatus, {24, 322, 972, 42}, {24, 322, 602, 42}},
    {C::kPairingLink, {24, 370, 972, 32}, {24, 370, 602, 32}},
    {C::kConnect, {24, 416, 280, 38}, {24, 416, 280, 38}},
    {C::kReconnect, {324, 416, 672, 38}, {324, 416, 302, 38}},
    {C::kNetworkLine, {24, 168, 972, 28}, {24, 168, 602, 28}},
    {C::kDeviceList, {24, 208, 772, 380}, {24, 208, 402, 190}},
    {C::kRefreshDevices, {816, 208, 180, 38}, {446, 208, 180, 38}},
    {C::kDeviceActions, {816, 258, 180, 38}, {446, 258, 180, 38}},
    {C::kDeviceNameLabel, {24, 602, 972, 24}, {24, 412, 602, 24}},
    {C::kDeviceName, {24, 634, 656, 36}, {24, 444, 286, 36}},
    {C::kShared, {700, 634, 140, 36}, {330, 444, 140, 36}},
    {C::kSaveName, {848, 634, 148, 36}, {478, 444, 148, 36}},
    {C::kVersionText, {24, 184, 972, 100}, {24, 184, 602, 100}},
    {C::kCheckUpdates, {24, 308, 260, 42}, {24, 308, 260, 42}},
    {C::kInstallUpdate, {304, 308, 692, 42}, {304, 308, 322, 42}},
    {C::kInstall, {24, 380, 972, 42}, {24, 380, 602, 42}},
    {C::kGrantFilesRead, {24, 144, 260, 30}, {24, 144, 260, 30}},
    {C::kGrantFilesWrite, {320, 144, 676, 30}, {320, 144, 306, 30}},
    {C::kAddFolder, {24, 184, 250, 36}, {24, 184, 250, 36}},
    {C::kRootSelector, {290, 184, 546, 220}, {290, 184, 176, 220}},
    {C::kReadOnlyRoot, {850, 184, 146, 36}, {480, 184, 146, 36}},
    {C::kRootsLabel, {24, 226, 696, 28}, {24, 226, 326, 28}},
    {C::kTrashLabel, {730, 226, 266, 28}, {360, 226, 266, 28}},
    {C::kPathBox, {24, 260, 600, 32}, {24, 260, 230, 32}},
    {C::kUp, {640, 260, 70, 32}, {270, 260, 70, 32}},
    {C::kOpen, {720, 260, 80, 32}, {350, 260, 80, 32}},
    {C::kPreviousPage, {810, 260, 86, 32}, {440, 260, 86, 32}},
    {C::kNextPage, {906, 260, 90, 32}, {536, 260, 90, 32}},
    {C::kItems, {24, 304, 972, 292}, {24, 304, 602, 102}},
    {C::kNameBox, {24, 614, 780, 34}, {24, 424, 410, 34}},
    {C::kFileActions, {804, 614, 192, 34}, {434, 424, 192, 34}},
};

// Passes false for `uncertain` because only the rectangle is read here; the flag's effect on
// visibility has its own test.
Rect rectOf(Size client, int tab, C c) {
  return place(client, tab, false)[static_cast<int>(c)].rect;
}

TEST(Place, EveryRectangleAtFullSizeAndAtTheFloor) {
  // Every control but the subheading, whose rectangle depends on the tab.
  ASSERT_EQ(std::size(kRects), static_cast<size_t>(kControlCount - 1));
  // Zero and negative sizes have to be raised to the floor before any subtraction. The status line
  // is the client width less 40, so a width of 0 would otherwise make it -40 wide.
  const Size belowFloor[] = {{650, 550}, {600, 500}, {0, 0}, {-5, 549}};
  // Rectangles are expected to be the same on every tab, also for controls which that tab hides.
  for (int tab = 0; tab < kTabCount; ++tab) {
    for (const Expected& e : kRects) {
      const int i = static_cast<int>(e.control);
      EXPECT_EQ(rectOf({1020, 740}, tab, e.control), e.large) << "control #" << i + 1;
      for (Size s : belowFloor)
        EXPECT_EQ(rectOf(s, tab, e.control), e.floor)
            << "control #" << i + 1 << " at " << s.width << "x" << s.height;
    }
  }
}

TEST(Place, SubheadingIsShorterAndHigherOnTheFilesTab) {
  for (int tab = 0; tab < kTabCount; ++tab) {
    // The Files tab's first controls start at y = 144. There the subheading ends at 112 + 28 = 140
    // and clears them, whereas the usual one ends at 118 + 48 = 166 and would overlap them. On the
    // other headed tabs the highest content starts at 168.
    const Rect want = tab == kFiles ? Rect{24, 112, 972, 28} : Rect{24, 118, 972, 48};
    EXPECT_EQ(rectOf({1020, 740}, tab, C::kSubheading), want) << tab;
  }
  EXPECT_EQ(rectOf({10, 10}, kFiles, C::kSubheading), (Rect{24, 112, 602, 28}));
}

TEST(Place, TabStripSplitsSixCellsAndLeavesTheRemainderEmpty) {
  for (int width : {650, 651, 655, 656, 1020, 1021, 1333}) {
    // Integer division drops the remainder: width 651 gives 611 / 6 = 101, so each button is 95
    // wide with a 6-pixel gap after it.
    const int cell = (width - 40) / 6;
    for (int i = 0; i < kTabCount; ++i) {
      const Rect r = rectOf({width, 600}, kChat, stripButton(i));
      EXPECT_EQ(r, (Rect{20 + i * cell, 16, cell - 6, 38})) << width << " button " << i;
    }
    const Rect last = rectOf({width, 600}, kChat, C::kTabFiles);
    // Measured from the end of the last cell, its gap included, to the 20-pixel right margin. At
    // width 651 that is 631 - (525 + 95 + 6) = 5, the same as 611 % 6.
    const int emptyRight = (width - 20) - (last.left + last.width + 6);
    EXPECT_EQ(emptyRight, (width - 40) % 6) << width;
  }
}

TEST(Place, EachTabShowsExactlyItsControls) {
  const std::vector<C> always = {C::kTabChat,   C::kTabNetwork, C::kTabUpdates, C::kTabAccount,
                                 C::kTabAccess, C::kTabFiles,   C::kStatus};
  const std::vector<C> headed = {C::kHeading, C::kSubheading};
  struct Case {
    int tab;
    bool uncertain;
    std::vector<C> shown;
  };
  const std::vector<C> chat = {C::kConversationTitle,
                               C::kConversationPicker,
                               C::kOpenForAll,
                               C::kTranscript,
                               C::kTaskInput,
                               C::kSend,
                               C::kFullAI};
  std::vector<C> chatUncertain = chat;
  chatUncertain.push_back(C::kCheckSubmission);
  const Case cases[] = {
      {kChat, false, chat},
      {kChat, true, chatUncertain},
      {kNetwork,
       false,
       {C::kDeviceList, C::kRefreshDevices, C::kDeviceActions, C::kDeviceName, C::kShared,
        C::kSaveName, C::kDeviceNameLabel, C::kNetworkLine}},
      {kUpdates, true, {C::kVersionText, C::kCheckUpdates, C::kInstallUpdate, C::kInstall}},
      {kAccount,
       false,
       {C::kLogin, C::kPassword, C::kSignIn, C::kSignOut, C::kSwitchAccount, C::kAccountText,
        C::kLoginLabel, C::kPasswordLabel, C::kDeliveries}},
      {kAccess,
       true,
       {C::kDiagnostics, C::kYouTube, C::kGrantApps, C::kGrantBrowser, C::kGrantAudio,
        C::kGrantLock, C::kPairingLink, C::kConnect, C::kPairingStatus, C::kReconnect}},
      {kFiles,
       false,
       {C::kGrantFilesRead, C::kGrantFilesWrite, C::kAddFolder, C::kRootsLabel, C::kPathBox,
        C::kItems, C::kOpen, C::kUp, C::kNameBox, C::kFileActions, C::kRootSelector, C::kNextPage,
        C::kPreviousPage, C::kReadOnlyRoot, C::kTrashLabel}},
  };
  for (const Case& c : cases) {
    std::set<C> want(c.shown.begin(), c.shown.end());
    want.insert(always.begin(), always.end());
    if (c.tab != kChat) want.insert(headed.begin(), headed.end());
    std::set<C> got;
    const auto placed = place({1020, 740}, c.tab, c.uncertain);
    for (int i = 0; i < kControlCount; ++i)
      if (placed[i].visible) got.insert(static_cast<C>(i));
    EXPECT_EQ(got, want) << "tab " << c.tab << (c.uncertain ? " uncertain" : "");
  }
}

TEST(Headings, PerTab) {
  // Indexed by tab number, so the rows follow the Tab enum and not the order of the strip; Updates
  // therefore comes before Account.
  const std::pair<std::string, std::string> want[] = {
      {"", ""},
      {"Моя сеть", "Выберите устройство, чтобы настроить его подключение."},
      {"Обновления", "Версия win7-control-0.8.1+11. Ваш вход, чаты и черновики сохраняются."},
      {"Аккаунт VELKORAN", "Один аккаунт — одна личная сеть. Это отдельный вход от ChatGPT."},
      {"Доступ к этому компьютеру", "Здесь вы определяете, что разрешено выполнять на этом ПК."},
      {"Файлы этого компьютера",
       "Выберите доступные каталоги. Все действия ограничены правами этого пользователя "
       "Windows."},
  };
  for (int tab = 0; tab < kTabCount; ++tab) {
    const Headings h = headings(tab);
    EXPECT_EQ(h.heading, want[tab].first) << tab;
    EXPECT_EQ(h.subheading, want[tab].second) << tab;
  }
}

// The frame is never computed: the missing client pixels are added to the outer size. A client of
// 600 × 600 in a 616 × 639 window lacks 90 in width only, which gives 706 × 639.
TEST(GrownWindow, AddsOnlyTheShortfall) {
  struct Case {
    Size client, window;
    std::optional<Size> grown;
  };
  // The first row sits exactly on the minimum and must give nothing, while 689 × 549 must grow by
  // one pixel each way. In the third row only the height falls short, by 550 - 529 = 21, so 568
  // becomes 589.
  const Case cases[] = {
      {{690, 550}, {706, 589}, std::nullopt},   {{1004, 701}, {1020, 740}, std::nullopt},
      {{976, 529}, {992, 568}, Size{992, 589}},  // a 1024 × 600 work area's window
      {{600, 600}, {616, 639}, Size{706, 639}}, {{689, 549}, {705, 588}, Size{706, 589}},
      {{0, 0}, {160, 28}, Size{850, 578}},
  };
  for (const auto& c : cases) {
    const auto got = grownWindow(c.client, c.window);
    // Has to come before the reads below: once both sides agree, a value in `got` means that
    // c.grown holds one too.
    ASSERT_EQ(got.has_value(), c.grown.has_value()) << c.client.width << "x" << c.client.height;
    if (got) {
      EXPECT_EQ(got->width, c.grown->width);
      EXPECT_EQ(got->height, c.grown->height);
    }
  }
}

}  // namespace
}  // namespace velkoran::window
