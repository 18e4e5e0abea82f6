// The main window's controls and geometry, as data and pure functions of the
// screen, the client size and the active tab, so that they are testable
// without a window.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkoran::window {

struct Rect {
  int left = 0, top = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

struct Size {
  int width = 0, height = 0;
  bool operator==(const Size&) const = default;
};

// The window's first place: centred in the work area, at most 1020 × 740.
Rect initialWindow(const Rect& workArea);

// Tab numbers as `activeTab` holds them; the strip shows them in another order.
enum Tab : int { kChat = 0, kNetwork = 1, kUpdates = 2, kAccount = 3, kAccess = 4, kFiles = 5 };
inline constexpr int kTabCount = 6;

// Every control of the main window, in creation order (also the Tab order).
// Controls are told apart by name, not id: the version text and the sign-out
// button share id 211.
enum class Control : int {
  kLogin,
  kPassword,
  kSignIn,
  kDeliveries,
  kSignOut,
  kSwitchAccount,
  kStatus,
  kConversationTitle,
  kConversationPicker,
  kOpenForAll,
  kTranscript,
  kTaskInput,
  kSend,
  kReconnect,
  kInstall,
  kDiagnostics,
  kGrantApps,
  kGrantBrowser,
  kGrantAudio,
  kGrantLock,
  kYouTube,
  kCheckSubmission,
  kFullAI,
  kPairingLink,
  kConnect,
  kDeviceList,
  kRefreshDevices,
  kDeviceActions,
  kDeviceName,
  kShared,
  kSaveName,
  kTabFiles,
  kGrantFilesRead,
  kGrantFilesWrite,
  kAddFolder,
  kRootSelector,
  kReadOnlyRoot,
  kRootsLabel,
  kTrashLabel,
  kPathBox,
  kItems,
  kNextPage,
  kPreviousPage,
  kOpen,
  kUp,
  kNameBox,
  kFileActions,
  kTabChat,
  kTabNetwork,
  kTabAccount,
  kTabAccess,
  kHeading,
  kSubheading,
  kLoginLabel,
  kPasswordLabel,
  kPairingStatus,
  kDeviceNameLabel,
  kNetworkLine,
  kTabUpdates,
  kAccountText,
  kVersionText,
  kCheckUpdates,
  kInstallUpdate,
};
inline constexpr int kControlCount = 63;

// Set-up beyond creation, as bits.
enum Setup : unsigned {
  kTitleFont = 1,  // the large font instead of the normal one
  kMargins = 2,    // 12-pixel left and right margins of an edit
  kDisabled = 4,   // disabled right after creation
};

inline constexpr std::uint8_t kAllTabs = 0x3F;

struct ControlSpec {
  Control control;
  int id;
  std::string_view className;
  std::string text;
  std::uint32_t style;  // bits beyond WS_CHILD | WS_VISIBLE
  std::uint8_t tabs;    // bit t: shown while tab t is active
  int textLimit = 0;    // EM_LIMITTEXT when not 0
  std::string_view cueBanner;
  unsigned setup = 0;
};

// The 63 controls in creation order; controls()[i].control == Control(i).
const std::array<ControlSpec, kControlCount>& controls();
inline const ControlSpec& spec(Control c) {
  return controls()[static_cast<int>(c)];
}
// Whether a command's id is control c's.
inline bool is(int id, Control c) {
  return id == spec(c).id;
}

// Whether notification `code` from control `id` is a press. An owner-drawn
// button reports a second press soon after the first as a double click only,
// and the person meant it as a press all the same.
bool isPress(int id, int code);

// The tab a tab button selects, or -1 for any other id.
int tabOfButton(int id);
// The tab button at position i (0…5) of the strip, left to right.
Control stripButton(int position);

struct Placement {
  Rect rect;
  bool visible = false;
};

// Where every control goes for this client size and tab, indexed by Control.
// `uncertain` is the view state's flag that shows the check-submission button.
std::array<Placement, kControlCount> place(Size client, int activeTab, bool uncertain);

// The heading and subheading of a tab; both empty on the Chat tab.
struct Headings {
  std::string heading, subheading;
};
Headings headings(int activeTab);

// The smallest client area that resizing keeps.
inline constexpr Size kMinimumClient{690, 550};

// The outer window size that gives the client area its minimum, or nothing
// when the client area is already large enough.
std::optional<Size> grownWindow(Size client, Size window);

}  // namespace velkoran::window
