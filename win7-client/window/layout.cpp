#include "win7-client/window/layout.hpp"

#include <algorithm>

#include "build_settings.hpp"

namespace velkoran::window {
namespace {

// Leaves 32 pixels around the window, up to a maximum: 1024 available with a maximum of 1020 gives
// 992, and 1920 gives 1020. An available size of 100 or less is not used at all and gives the
// maximum.
int fit(int available, int maximum) {
  const int size = available - 32;
  return (size > maximum || available <= 100) ? maximum : size;
}

// One bit per tab, so tab numbers must stay below 8 to fit the byte.
constexpr std::uint8_t on(Tab t) {
  return static_cast<std::uint8_t>(1u << t);
}
constexpr std::uint8_t kChatTab = on(kChat), kNetworkTab = on(kNetwork), kUpdatesTab = on(kUpdates),
                       kAccountTab = on(kAccount), kAccessTab = on(kAccess), kFilesTab = on(kFiles);
// The chat has its own title row in the place where the other tabs show their heading.
constexpr std::uint8_t kAllButChat = kAllTabs & ~kChatTab;

// Styles as the Windows headers define them.
constexpr std::uint32_t kButton = 0x10000;           // WS_TABSTOP
// The low four bits are the button type, 0xB here; isPress relies on them.
constexpr std::uint32_t kOwnerDrawn = 0x1000B;       // BS_OWNERDRAW | WS_TABSTOP
constexpr std::uint32_t kCheckBox = 0x10003;         // BS_AUTOCHECKBOX | WS_TABSTOP
constexpr std::uint32_t kLineEdit = 0x810080;        // ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP
constexpr std::uint32_t kPasswordEdit = 0x8100A0;    // ... | ES_PASSWORD
// Neither this style nor kInputEdit contains WS_TABSTOP (0x10000), unlike the single-line edits.
constexpr std::uint32_t kTranscriptEdit = 0xA00844;  // multi-line, read-only, scrolled, bordered
// ES_WANTRETURN (0x1000) keeps Enter in the edit; in dialog-style key handling it would otherwise
// press the default button.
constexpr std::uint32_t kInputEdit = 0xA01044;       // multi-line, Enter is a new line
// No CBS_SORT: the Files tab looks up its roots by the selector's position.
constexpr std::uint32_t kDropDown = 0x210003;        // CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP
// LBS_NOTIFY is needed for the double click that opens a folder. LBS_SORT is left out because a
// row's index must equal its index in the item table.
constexpr std::uint32_t kList = 0xA10001;  // LBS_NOTIFY | WS_TABSTOP | WS_VSCROLL | WS_BORDER

// The class name and cue banner come in as views, so rows pass literals. The text is a string
// because the version row builds its text at run time.
ControlSpec row(Control c, int id, std::string_view className, std::string text,
                std::uint32_t style, std::uint8_t tabs, int textLimit = 0,
                std::string_view cueBanner = {}, unsigned setup = 0) {
  return {c, id, className, std::move(text), style, tabs, textLimit, cueBanner, setup};
}

std::array<ControlSpec, kControlCount> makeControls() {
  using C = Control;
  const std::string version = std::string(settings::kVersion);
  return {{
      row(C::kLogin, 100, "EDIT", "", kLineEdit, kAccountTab, 64, "Логин VELKORAN"),
      row(C::kPassword, 109, "EDIT", "", kPasswordEdit, kAccountTab, 72, "Пароль VELKORAN"),
      row(C::kSignIn, 101, "BUTTON", "Войти", kButton, kAccountTab),
      row(C::kDeliveries, 254, "BUTTON", "Проверить незавершённые отправки", kButton, kAccountTab),
      row(C::kSignOut, 211, "BUTTON", "Выйти", kButton, kAccountTab),
      row(C::kSwitchAccount, 212, "BUTTON", "Сменить аккаунт", kButton, kAccountTab),
      row(C::kStatus, 110, "STATIC",
          "Введите имя и пароль VELKORAN. Это вход в вашу сеть, не в Windows.", 0, kAllTabs),
      row(C::kConversationTitle, 111, "STATIC", "Общий разговор аккаунта", 0, kChatTab, 0, "",
          kTitleFont),
      row(C::kConversationPicker, 112, "COMBOBOX", "", kDropDown, kChatTab),
      row(C::kOpenForAll, 106, "BUTTON", "Открыть для всех", kButton, kChatTab),
      row(C::kTranscript, 113, "EDIT", "", kTranscriptEdit, kChatTab, 2'000'000, "", kMargins),
      row(C::kTaskInput, 107, "EDIT", "", kInputEdit, kChatTab, 10'000, "", kMargins),
      row(C::kSend, 102, "BUTTON", "Отправить", kOwnerDrawn, kChatTab, 0, "", kDisabled),
      row(C::kReconnect, 103, "BUTTON", "Переподключиться", kButton, kAccessTab),
      row(C::kInstall, 104, "BUTTON", "Установить / обновить на ПК", kOwnerDrawn, kUpdatesTab),
      row(C::kDiagnostics, 105, "BUTTON", "Разрешить диагностику этого ПК", kCheckBox, kAccessTab),
      row(C::kGrantApps, 250, "BUTTON", "Запуск приложений", kCheckBox, kAccessTab),
      row(C::kGrantBrowser, 251, "BUTTON", "Открытие сайтов", kCheckBox, kAccessTab),
      row(C::kGrantAudio, 252, "BUTTON", "Звук и воспроизведение", kCheckBox, kAccessTab),
      row(C::kGrantLock, 253, "BUTTON", "Блокировка экрана", kCheckBox, kAccessTab),
      row(C::kYouTube, 121, "BUTTON", "Разрешить открывать YouTube на этом ПК", kCheckBox,
          kAccessTab),
      row(C::kCheckSubmission, 108, "BUTTON", "Проверить отправку", kButton, kChatTab),
      row(C::kFullAI, 120, "BUTTON", "ИИ: выполнять действия без отдельных подтверждений",
          kCheckBox, kChatTab),
      row(C::kPairingLink, 220, "EDIT", "", kLineEdit, kAccessTab, 8192),
      row(C::kConnect, 221, "BUTTON", "Подключить / проверить привязку", kButton, kAccessTab),
      row(C::kDeviceList, 222, "LISTBOX", "", kList, kNetworkTab),
      row(C::kRefreshDevices, 223, "BUTTON", "Обновить устройства", kButton, kNetworkTab),
      row(C::kDeviceActions, 224, "BUTTON", "Действия…", kButton, kNetworkTab),
      row(C::kDeviceName, 225, "EDIT", "", kLineEdit, kNetworkTab, 64),
      row(C::kShared, 226, "BUTTON", "Совместное", kCheckBox, kNetworkTab),
      row(C::kSaveName, 227, "BUTTON", "Сохранить имя", kButton, kNetworkTab),
      row(C::kTabFiles, 260, "BUTTON", "Файлы", kOwnerDrawn, kAllTabs),
      row(C::kGrantFilesRead, 261, "BUTTON", "Чтение и передача файлов", kCheckBox, kFilesTab),
      row(C::kGrantFilesWrite, 262, "BUTTON", "Изменение файлов и каталогов", kCheckBox, kFilesTab),
      row(C::kAddFolder, 263, "BUTTON", "Добавить каталог…", kButton, kFilesTab),
      row(C::kRootSelector, 267, "COMBOBOX", "", kDropDown, kFilesTab),
      row(C::kReadOnlyRoot, 274, "BUTTON", "Только чтение", kCheckBox, kFilesTab),
      row(C::kRootsLabel, 268, "STATIC",
          "Нет выбранных каталогов. Доступ к файлам выключен до выбора.", 0, kFilesTab),
      row(C::kTrashLabel, 275, "STATIC", "", 0, kFilesTab),
      row(C::kPathBox, 269, "EDIT", "", kLineEdit, kFilesTab),
      row(C::kItems, 270, "LISTBOX", "", kList, kFilesTab),
      row(C::kNextPage, 272, "BUTTON", "Далее", kButton, kFilesTab),
      row(C::kPreviousPage, 273, "BUTTON", "Назад", kButton, kFilesTab),
      row(C::kOpen, 264, "BUTTON", "Открыть", kButton, kFilesTab),
      row(C::kUp, 265, "BUTTON", "Вверх", kButton, kFilesTab),
      row(C::kNameBox, 271, "EDIT", "", kLineEdit, kFilesTab, 0, "Новое имя или путь назначения"),
      row(C::kFileActions, 266, "BUTTON", "Действия…", kButton, kFilesTab),
      row(C::kTabChat, 200, "BUTTON", "Чат", kOwnerDrawn, kAllTabs),
      row(C::kTabNetwork, 201, "BUTTON", "Моя сеть", kOwnerDrawn, kAllTabs),
      row(C::kTabAccount, 230, "BUTTON", "Аккаунт", kOwnerDrawn, kAllTabs),
      row(C::kTabAccess, 231, "BUTTON", "Доступ", kOwnerDrawn, kAllTabs),
      row(C::kHeading, 240, "STATIC", "", 0, kAllButChat, 0, "", kTitleFont),
      row(C::kSubheading, 241, "STATIC", "", 0, kAllButChat),
      row(C::kLoginLabel, 242, "STATIC", "Логин", 0, kAccountTab),
      row(C::kPasswordLabel, 243, "STATIC", "Пароль", 0, kAccountTab),
      row(C::kPairingStatus, 244, "STATIC",
          "Привязка к основному агенту: вставьте ссылку из настроек сети другого доверенного "
          "устройства.",
          0, kAccessTab),
      row(C::kDeviceNameLabel, 245, "STATIC", "Этот компьютер: имя в сети", 0, kNetworkTab),
      row(C::kNetworkLine, 246, "STATIC", "Откройте список устройств кнопкой справа.", 0,
          kNetworkTab),
      row(C::kTabUpdates, 202, "BUTTON", "Обновления", kOwnerDrawn, kAllTabs),
      row(C::kAccountText, 210, "STATIC",
          "Войдите в свой аккаунт VELKORAN. Старые профили Windows и ChatGPT не меняются.", 0,
          kAccountTab),
      row(C::kVersionText, 211, "STATIC",
          "Текущая версия: " + version +
              "\r\nОбновления проверяются по цифровой подписи. Вход и черновики сохраняются.",
          0, kUpdatesTab),
      row(C::kCheckUpdates, 203, "BUTTON", "Проверить обновления", kOwnerDrawn, kUpdatesTab),
      row(C::kInstallUpdate, 204, "BUTTON", "Установить обновление", kOwnerDrawn, kUpdatesTab, 0,
          std::string_view{}, kDisabled),
  }};
}

}  // namespace

// Centres the window in the work area. For 1366 by 768 at 0,0 the size is 1020 by 736, placed at
// 173,16.
Rect initialWindow(const Rect& workArea) {
  const int width = fit(workArea.width, 1020);
  const int height = fit(workArea.height, 740);
  return {workArea.left + (workArea.width - width) / 2,
          workArea.top + (workArea.height - height) / 2, width, height};
}

const std::array<ControlSpec, kControlCount>& controls() {
  // Built on the first call and kept for the whole run, so references and the views in it stay
  // valid and repeated layouts do not build the strings again.
  static const std::array<ControlSpec, kControlCount> table = makeControls();
  return table;
}

// Owner-drawn buttons report the second of two quick clicks as BN_DOUBLECLICKED, so without this a
// fast second press would be lost. Code 5 counts for id 102, which is owner-drawn, but not for id
// 101, a plain button.
bool isPress(int id, int code) {
  constexpr int kClicked = 0, kDoubleClicked = 5;  // BN_CLICKED, BN_DOUBLECLICKED
  constexpr std::uint32_t kTypeMask = 0xF;  // BS_TYPEMASK
  if (code == kClicked) return true;
  if (code != kDoubleClicked) return false;
  const auto& all = controls();
  const auto* found = std::ranges::find(all, id, &ControlSpec::id);
  // The class is checked first because both numbers mean something else elsewhere: 5 is
  // LBN_KILLFOCUS for a list box, and the low style bits of a combo box are its own type.
  return found != all.end() && found->className == "BUTTON" &&
         (found->style & kTypeMask) == (kOwnerDrawn & kTypeMask);
}

// Answers -1 for an id that is not a tab button; place() shows no control for that value.
int tabOfButton(int id) {
  switch (id) {
    case 200:
      return kChat;
    case 201:
      return kNetwork;
    case 202:
      return kUpdates;
    case 230:
      return kAccount;
    case 231:
      return kAccess;
    case 260:
      return kFiles;
    default:
      return -1;
  }
}

// The strip has its own order, which is not that of the ids: position 2 is Access with id 231,
// position 4 is Updates with id 202. The position is not checked and must lie from 0 to kTabCount
// - 1.
Control stripButton(int position) {
  constexpr Control strip[kTabCount] = {Control::kTabChat,    Control::kTabNetwork,
                                        Control::kTabAccess,  Control::kTabAccount,
                                        Control::kTabUpdates, Control::kTabFiles};
  return strip[position];
}

std::array<Placement, kControlCount> place(Size client, int activeTab, bool uncertain) {
  const int W = std::max(client.width, 650);
  const int H = std::max(client.height, 550);
  const int T = (W - 40) / 6;
  const bool files = activeTab == kFiles;

  std::array<Placement, kControlCount> out{};
  auto at = [&out](Control c, Rect r) { out[static_cast<int>(c)].rect = r; };
  using C = Control;
  for (int i = 0; i < kTabCount; ++i) at(stripButton(i), {20 + i * T, 16, T - 6, 38});
  at(C::kStatus, {20, H - 30, W - 40, 22});
  at(C::kHeading, {24, 76, W - 48, 34});
  at(C::kSubheading, {24, files ? 112 : 118, W - 48, files ? 28 : 48});

  at(C::kConversationTitle, {20, 72, W - 40, 32});
  at(C::kConversationPicker, {20, 112, W - 218, 220});
  at(C::kOpenForAll, {W - 188, 112, 168, 32});
  at(C::kTranscript, {20, 156, W - 40, H - 338});
  at(C::kTaskInput, {20, H - 168, W - 220, 84});
  at(C::kSend, {W - 180, H - 168, 160, 42});
  at(C::kCheckSubmission, {W - 180, H - 118, 160, 34});
  at(C::kFullAI, {22, H - 72, W - 44, 30});

  at(C::kAccountText, {24, 172, W - 48, 80});
  at(C::kLoginLabel, {24, 266, 260, 24});
  at(C::kLogin, {24, 294, W - 48, 36});
  at(C::kPasswordLabel, {24, 344, 260, 24});
  at(C::kPassword, {24, 372, W - 48, 36});
  at(C::kSignIn, {24, 430, 150, 38});
  at(C::kSwitchAccount, {184, 430, 210, 38});
  at(C::kSignOut, {404, 430, 150, 38});
  at(C::kDeliveries, {24, 480, W - 48, 32});

  at(C::kGrantApps, {24, 174, (W - 48) / 2, 32});
  at(C::kGrantBrowser, {W / 2, 174, W / 2 - 24, 32});
  at(C::kGrantAudio, {24, 212, (W - 48) / 2, 32});
  at(C::kGrantLock, {W / 2, 212, W / 2 - 24, 32});
  at(C::kDiagnostics, {24, 250, W - 48, 28});
  at(C::kYouTube, {24, 282, W - 48, 28});
  at(C::kPairingStatus, {24, 322, W - 48, 42});
  at(C::kPairingLink, {24, 370, W - 48, 32});
  at(C::kConnect, {24, 416, 280, 38});
  at(C::kReconnect, {324, 416, W - 348, 38});

  at(C::kNetworkLine, {24, 168, W - 48, 28});
  at(C::kDeviceList, {24, 208, W - 248, H - 360});
  at(C::kRefreshDevices, {W - 204, 208, 180, 38});
  at(C::kDeviceActions, {W - 204, 258, 180, 38});
  at(C::kDeviceNameLabel, {24, H - 138, W - 48, 24});
  at(C::kDeviceName, {24, H - 106, W - 364, 36});
  at(C::kShared, {W - 320, H - 106, 140, 36});
  at(C::kSaveName, {W - 172, H - 106, 148, 36});

  at(C::kVersionText, {24, 184, W - 48, 100});
  at(C::kCheckUpdates, {24, 308, 260, 42});
  at(C::kInstallUpdate, {304, 308, W - 328, 42});
  at(C::kInstall, {24, 380, W - 48, 42});

  at(C::kGrantFilesRead, {24, 144, 260, 30});
  at(C::kGrantFilesWrite, {320, 144, W - 344, 30});
  at(C::kAddFolder, {24, 184, 250, 36});
  at(C::kRootSelector, {290, 184, W - 474, 220});
  at(C::kReadOnlyRoot, {W - 170, 184, 146, 36});
  at(C::kRootsLabel, {24, 226, W - 324, 28});
  at(C::kTrashLabel, {W - 290, 226, 266, 28});
  at(C::kPathBox, {24, 260, W - 420, 32});
  at(C::kUp, {W - 380, 260, 70, 32});
  at(C::kOpen, {W - 300, 260, 80, 32});
  at(C::kPreviousPage, {W - 210, 260, 86, 32});
  at(C::kNextPage, {W - 114, 260, 90, 32});
  at(C::kItems, {24, 304, W - 48, H - 448});
  at(C::kNameBox, {24, H - 126, W - 240, 34});
  at(C::kFileActions, {W - 216, H - 126, 192, 34});

  for (const ControlSpec& s : controls()) {
    bool shown = activeTab >= 0 && activeTab < kTabCount && (s.tabs >> activeTab) & 1;
    if (s.control == C::kCheckSubmission) shown = shown && uncertain;
    out[static_cast<int>(s.control)].visible = shown;
  }
  return out;
}

// The chat tab and unknown values get empty texts; the chat does not show these two controls.
Headings headings(int activeTab) {
  switch (activeTab) {
    case kNetwork:
      return {"Моя сеть", "Выберите устройство, чтобы настроить его подключение."};
    case kUpdates:
      return {"Обновления", "Версия " + std::string(settings::kClientId) +
                                ". Ваш вход, чаты и черновики сохраняются."};
    case kAccount:
      return {"Аккаунт VELKORAN",
              "Один аккаунт — одна личная сеть. Это отдельный вход от ChatGPT."};
    case kAccess:
      return {"Доступ к этому компьютеру",
              "Здесь вы определяете, что разрешено выполнять на этом ПК."};
    case kFiles:
      return {"Файлы этого компьютера",
              "Выберите доступные каталоги. Все действия ограничены правами этого пользователя "
              "Windows."};
    default:
      return {};
  }
}

// Adds to the outer window what the client area lacks, so the frame keeps its size. A client 30
// pixels too narrow but tall enough gives a window 30 wider and of the same height.
std::optional<Size> grownWindow(Size client, Size window) {
  // Cut off at 0, so a client larger than the minimum in one direction is not shrunk to fix the
  // other.
  const int wider = std::max(kMinimumClient.width - client.width, 0);
  const int taller = std::max(kMinimumClient.height - client.height, 0);
  // No value means that the window already fits and need not be resized.
  if (wider == 0 && taller == 0) return std::nullopt;
  return Size{window.width + wider, window.height + taller};
}

}  // namespace velkoran::window
