#include "win7-client/install/installation.hpp"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "build_settings.hpp"
#include "security/core/protocol.hpp"
#include "win7-client/base/command_line.hpp"
#include "win7-client/base/handles_windows.hpp"
#include "win7-client/base/system_windows.hpp"
#include "win7-client/base/text.hpp"
#include "win7-client/release/fixture_test.hpp"
#include "win7-client/release/owned_directory.hpp"
#include "win7-client/release/signer_test.hpp"
#include "win7-client/release/zip_writer_test.hpp"
#include "win7-client/storage/records.hpp"

namespace velkoran::install {
namespace {

namespace fs = std::filesystem;

// The three programs are built from different lengths and different second arguments, so they
// cannot be mistaken for one another. Their sizes start from the minimum a program file may have,
// which keeps size limits out of the tests.
const std::string kClient = release::zip_writer::noise(release::kMinProgramFileBytes + 100, 7);
const std::string kLauncher = release::zip_writer::noise(release::kMinProgramFileBytes + 200, 8);
const std::string kUnknownClient =
    release::zip_writer::noise(release::kMinProgramFileBytes + 300, 9);

using release::fixture::contents;
using release::fixture::namesIn;
using release::fixture::put;

// Every file of a folder with its bytes: what "untouched" is compared by.
std::map<std::string, std::string> snapshot(const fs::path& directory) {
  // Keyed by name, so two snapshots compare equal whatever order the directory is listed in, and
  // an extra, missing or changed file makes them differ.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(directory))
    files[entry.path().filename().string()] = contents(entry.path());
  return files;
}

// The build tree's development key, whose public half the program has built in.
const release::signing::SigningKey& developmentKey() {
  // Read from disk at the first call and kept for the rest of the process, since envelopeFor asks
  // for it by default.
  static const release::signing::SigningKey key(
      contents(fs::path(VELKORAN_RELEASE_KEY_DIR) / "private.pem"));
  return key;
}

// Starts from a release that is good as it stands and overrides the fields the tests depend on.
// Sizes and hashes come from the bytes passed in, not from a folder, so a test can sign one set
// and then put different files beside the envelope.
std::string envelopeFor(std::string_view client, std::string_view launcher,
                        std::int64_t build = settings::kBuild,
                        const release::signing::SigningKey& by = developmentKey()) {
  json::Value release = release::signing::goodRelease();
  release["build"] = build;
  release["version"] = std::string(settings::kVersion);
  // One day ahead of the current clock, because localSignedPair checks against the real time; a
  // fixed date would one day make the accepted cases fail.
  release["expires"] = static_cast<std::int64_t>(std::time(nullptr)) + 86'400;
  release["files"] = {{std::string(release::kClientFile),
                       {{"size", client.size()}, {"sha256", protocol::hash(client)}}},
                      {std::string(release::kLauncherFile),
                       {{"size", launcher.size()}, {"sha256", protocol::hash(launcher)}}}};
  return release::signing::signedRelease(release.dump(), by);
}

// Writes a complete set whose envelope matches its programs. A caller that needs a broken set
// calls this first and then spoils one part.
void putSet(const fs::path& folder, std::int64_t build = settings::kBuild) {
  fs::create_directories(folder);
  put(folder / release::kClientFile, kClient);
  put(folder / release::kLauncherFile, kLauncher);
  put(folder / release::kEnvelopeFile, envelopeFor(kClient, kLauncher, build));
}

// A registry value as it was, to be put back exactly.
class SavedValue {
 public:
  SavedValue(const wchar_t* subkey, const wchar_t* name) : subkey_(subkey), name_(name) {
    // The first query passes no buffer and just learns the size. If it fails, present_ stays false
    // and restore removes the value instead of writing it.
    DWORD size = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, subkey_, name_, RRF_RT_ANY | RRF_NOEXPAND, &type_, nullptr,
                     &size) != ERROR_SUCCESS)
      return;
    data_.resize(size);
    // RRF_NOEXPAND returns text such as %USERPROFILE%\Desktop as it is stored. Expanded text would
    // be written back by restore as a fixed path.
    present_ = RegGetValueW(HKEY_CURRENT_USER, subkey_, name_, RRF_RT_ANY | RRF_NOEXPAND, &type_,
                            data_.data(), &size) == ERROR_SUCCESS;
    // The second query may report fewer bytes than the first, and restore must write back exactly
    // that many.
    data_.resize(size);
  }
  static bool set(const wchar_t* subkey, const wchar_t* name, DWORD type, const void* data,
                  DWORD size) {
    return RegSetKeyValueW(HKEY_CURRENT_USER, subkey, name, type, data, size) == ERROR_SUCCESS;
  }
  void restore() const {
    if (present_) {
      set(subkey_, name_, type_, data_.data(), static_cast<DWORD>(data_.size()));
    } else {
      // The value was not there before, so putting things back means deleting it. The key is
      // opened rather than created, so a key that does not exist stays that way.
      HKEY key = nullptr;
      if (RegOpenKeyExW(HKEY_CURRENT_USER, subkey_, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
        RegDeleteValueW(key, name_);
        RegCloseKey(key);
      }
    }
  }

 private:
  // The pointers are kept, not the text, so subkey and name must outlive the object; the fixture
  // passes constants and literals.
  const wchar_t* subkey_;
  const wchar_t* name_;
  bool present_ = false;
  DWORD type_ = 0;
  std::vector<unsigned char> data_;
};

constexpr const wchar_t* kUserShellFolders =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
constexpr const wchar_t* kShellFolders =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";

// A failure gives an empty path, which cannot equal the suite's desktop, so SetUp stops the test
// in that case too.
fs::path desktopFolder() {
  wchar_t path[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_DESKTOPDIRECTORY, nullptr, SHGFP_TYPE_CURRENT, path)))
    return {};
  return path;
}

// Holds the two properties of the link that the tests compare: the client's path and the profile
// folder.
struct Shortcut {
  std::wstring target;
  std::wstring workingDirectory;
};

// Read back through the shell's own link object.
std::optional<Shortcut> readShortcut(const fs::path& path) {
  // Both pointers start as null, so that the releases at the end touch just what was obtained.
  IShellLinkW* link = nullptr;
  IPersistFile* file = nullptr;
  std::optional<Shortcut> out;
  wchar_t target[MAX_PATH] = {}, directory[MAX_PATH] = {};
  // The chain stops at the first failure, and each step relies on the one before: the link object
  // gives the file interface, which loads the file, after which the link can be asked for its
  // properties. COM must be initialised on this thread, which SetUpTestSuite does.
  if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                 reinterpret_cast<void**>(&link))) &&
      SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))) &&
      SUCCEEDED(file->Load(path.c_str(), STGM_READ)) &&
      SUCCEEDED(link->GetPath(target, MAX_PATH, nullptr, SLGP_RAWPATH)) &&
      SUCCEEDED(link->GetWorkingDirectory(directory, MAX_PATH)))
    out = Shortcut{target, directory};
  if (file) file->Release();
  if (link) link->Release();
  return out;
}

// Runs the system directory's powershell.exe with these arguments and the
// process's environment plus `variables`; its exit code, or -1.
int runPowerShell(const std::vector<std::u16string>& arguments,
                  const std::vector<std::pair<std::u16string, std::u16string>>& variables) {
  // Takes the program from the same function as makeShortcut, but leaves arguments and variables
  // to the caller, so a test can send an invocation the client would not send.
  const auto program = systemPowerShell();
  if (!program) return -1;
  std::u16string line = base::commandLine(arguments);
  wchar_t* strings = GetEnvironmentStringsW();
  // Walks to the final NUL string by string. The view it delimits points into the system's block,
  // so the block is freed after environmentBlock has used it.
  const wchar_t* end = strings;
  while (*end) end += wcslen(end) + 1;
  std::u16string environment = base::environmentBlock(
      std::u16string_view(reinterpret_cast<const char16_t*>(strings), end - strings), variables);
  FreeEnvironmentStringsW(strings);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program->c_str(), reinterpret_cast<wchar_t*>(line.data()), nullptr, nullptr,
                      FALSE, CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, environment.data(),
                      nullptr, &startup, &info))
    return -1;
  // The handles are owned from here on, so they are closed when the function returns.
  const base::UniqueKernelHandle process(info.hProcess), thread(info.hThread);
  DWORD code = 0;
  WaitForSingleObject(process.get(), INFINITE);
  GetExitCodeProcess(process.get(), &code);
  return static_cast<int>(code);
}

std::vector<std::u16string> clientArguments() {
  std::vector<std::u16string> arguments = {u"powershell.exe"};
  for (const std::string_view a : kShortcutArguments) arguments.push_back(base::utf8ToUtf16(a));
  return arguments;
}

// The prefix's desktop is the Linux home folder, and Wine's powershell.exe a
// stub that makes nothing and exits 0: for the suite, the desktop is moved to
// a folder of its own and the stub gives way to the stand-in; both come back.
class InstallOnWine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The shell link object used by readShortcut needs COM on this thread; TearDownTestSuite ends
    // it again.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    suiteRoot_ = fs::temp_directory_path() / ("install-" + storage::randomID().substr(0, 12));
    fs::create_directories(suiteRoot_ / "Desktop");
    // Both values are saved before the desktop is moved, since a copy taken afterwards would
    // restore the temporary folder. The write below goes to the first of them.
    savedUserDesktop_.emplace(kUserShellFolders, L"Desktop");
    savedDesktop_.emplace(kShellFolders, L"Desktop");
    const std::wstring desktop = (suiteRoot_ / "Desktop").wstring();
    // The size is in bytes and includes the terminating NUL: a path of 10 characters is stored as
    // 22 bytes.
    SavedValue::set(kUserShellFolders, L"Desktop", REG_EXPAND_SZ, desktop.c_str(),
                    static_cast<DWORD>((desktop.size() + 1) * sizeof(wchar_t)));
    powerShell_ = systemPowerShell().value_or(fs::path());
    // Without an existing program the optional stays empty, and the teardown then leaves no
    // powershell.exe behind.
    if (fs::exists(powerShell_)) originalPowerShell_ = contents(powerShell_);
  }
  static void TearDownTestSuite() {
    // The registry goes back before the suite's folder is deleted, so the desktop setting does not
    // point at a removed folder in between.
    if (savedUserDesktop_) savedUserDesktop_->restore();
    if (savedDesktop_) savedDesktop_->restore();
    std::error_code ignored;
    fs::remove(powerShell_, ignored);
    if (originalPowerShell_) put(powerShell_, *originalPowerShell_);
    fs::remove_all(suiteRoot_, ignored);
    CoUninitialize();
  }

  void SetUp() override {
    // Never a shortcut in the real home folder.
    ASSERT_EQ(desktopFolder(), suiteRoot_ / "Desktop");
    ASSERT_FALSE(powerShell_.empty());
    // A random folder per test keeps files left by one test out of the next, while the desktop is
    // shared by the suite.
    root_ = suiteRoot_ / storage::randomID().substr(0, 12);
    local_ = root_ / "Local";
    // The order is running, target, profile. Target and profile lie under one local folder, and
    // the running folder stands apart from it, as a download would.
    places_ = {root_ / "Downloads" / "VELKORAN", local_ / "Programs" / "VelkoranWin7",
               local_ / "MirvestaNetworkWin7"};
    // Creates the running folder alone. The target's parent is left out, so a fresh install has to
    // make it itself.
    fs::create_directories(places_.running);
    // Repeated for each test, because one of them deletes the program.
    placeStandIn();
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
    // The shortcut lies outside root_, on the desktop the tests share, so it needs its own
    // removal; otherwise a later test could find this one's link.
    fs::remove(shortcut(), ignored);
  }

  static void placeStandIn() {
    fs::create_directories(powerShell_.parent_path());
    fs::copy_file(VELKORAN_FAKE_POWERSHELL, powerShell_, fs::copy_options::overwrite_existing);
  }
  static fs::path shortcut() { return suiteRoot_ / "Desktop" / "VELKORAN Win7.lnk"; }
  // Lists the target's siblings together with the target, which is how a leftover candidate or a
  // backup shows up.
  std::vector<std::string> besideTarget() { return namesIn(places_.target.parent_path()); }

  // The link must name the client inside the target, even when the install was started from
  // another folder, and must start it in the profile folder.
  void expectShortcutToTarget() {
    const auto link = readShortcut(shortcut());
    ASSERT_TRUE(link) << "no shortcut";
    EXPECT_EQ(link->target, (places_.target / release::kClientFile).wstring());
    EXPECT_EQ(link->workingDirectory, places_.profile.wstring());
  }

  // These members are static because the suite-wide setup fills them once. The saved values are
  // optional since a SavedValue reads the registry when constructed, which must not happen before
  // SetUpTestSuite runs.
  static inline fs::path suiteRoot_, powerShell_;
  static inline std::optional<std::string> originalPowerShell_;
  static inline std::optional<SavedValue> savedUserDesktop_, savedDesktop_;
  fs::path root_, local_;
  InstallPlaces places_;
};

TEST_F(InstallOnWine, LocalSignedPairTakesOnlyTheExactSignedSetOfThisBuild) {
  const fs::path& F = places_.running;
  // Each case changes one thing in a complete set, so the expected text shows which check refused
  // it.
  const struct {
    const char* what;
    std::function<void()> change;
    const char* error;  // null: accepted
  } cases[] = {
      {"the set as released", [] {}, nullptr},
      {"no envelope", [&] { fs::remove(F / release::kEnvelopeFile); },
       "Рядом с клиентом нет подписанного файла обновления"},
      {"an envelope over 2 MiB",
       [&] { put(F / release::kEnvelopeFile, std::string(release::kMaxEnvelopeBytes + 1, ' ')); },
       "Рядом с клиентом нет подписанного файла обновления"},
      {"a folder in the envelope's place",
       [&] {
         fs::remove(F / release::kEnvelopeFile);
         fs::create_directory(F / release::kEnvelopeFile);
       },
       "Рядом с клиентом нет подписанного файла обновления"},
      {"build 12 named", [&] { putSet(F, 12); },
       "Версия пакета не совпадает с запущенным клиентом"},
      {"the launcher one byte changed",
       [&] {
         std::string changed = kLauncher;
         // Flipping one bit leaves the length as signed, so the hash check has to catch it.
         changed[1000] ^= 1;
         put(F / release::kLauncherFile, changed);
       },
       "app bytes changed"},
      {"the client missing", [&] { fs::remove(F / release::kClientFile); },
       "regular file required"},
      {"signed with another key",
       [&] {
         // The content is what the accepted case signs, so the refusal can come from the key
         // alone.
         put(F / release::kEnvelopeFile,
             envelopeFor(kClient, kLauncher, settings::kBuild, release::signing::signer()));
       },
       "release signature rejected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cases may delete files or put a folder in a file's place, so each starts from an empty place
    // and a full set.
    fs::remove_all(F);
    putSet(F);
    c.change();
    const auto set = localSignedPair(F);
    if (c.error == nullptr) {
      ASSERT_TRUE(set) << set.error().text;
      // The returned envelope must equal the file byte for byte, because the install writes these
      // bytes into the candidate.
      EXPECT_EQ(set->envelope, contents(F / release::kEnvelopeFile));
      EXPECT_EQ(set->release.Build, settings::kBuild);
      EXPECT_EQ(set->release.Files.at(std::string(release::kClientFile)).SHA,
                protocol::hash(kClient));
    } else {
      ASSERT_FALSE(set);
      EXPECT_EQ(set.error().text, c.error);
    }
  }
}

TEST_F(InstallOnWine, AFreshInstallHoldsExactlyTheSetAndTheShortcutPointsAtIt) {
  putSet(places_.running);
  // Stale copies in the client's own environment, one in another letter
  // case, must not reach the shortcut command.
  SetEnvironmentVariableW(L"velkoran_install_target", L"C:\\stale\\VELKORAN-Win7.exe");
  SetEnvironmentVariableW(L"VELKORAN_PROFILE_ROOT", L"C:\\stale");
  const auto installed = installSignedClient(places_);
  // Cleared before the assertion, which returns on failure and would otherwise leave the stale
  // values to later tests.
  SetEnvironmentVariableW(L"velkoran_install_target", nullptr);
  SetEnvironmentVariableW(L"VELKORAN_PROFILE_ROOT", nullptr);
  ASSERT_TRUE(installed) << installed.error().text;

  // Equal snapshots cover names and bytes together, so the envelope is compared as well as the two
  // programs.
  EXPECT_EQ(snapshot(places_.target), snapshot(places_.running));
  EXPECT_EQ(namesIn(places_.target),
            (std::vector<std::string>{"VELKORAN-Win7-ADMIN.exe", "VELKORAN-Win7.exe",
                                      "release-signed.json"}));
  // The candidate became the installation: nothing else beside it.
  EXPECT_EQ(besideTarget(), std::vector<std::string>{"VelkoranWin7"});
  expectShortcutToTarget();
}

TEST_F(InstallOnWine, RunningFromTheInstallationOnlyRenewsTheShortcut) {
  putSet(places_.target);
  const auto before = snapshot(places_.target);
  // The write time shows what the snapshot cannot: files rewritten with the same bytes would still
  // compare equal.
  const auto written = fs::last_write_time(places_.target / release::kClientFile);
  std::wstring running = places_.target.wstring();
  // Spells the running folder in capitals, so the install must recognise the same place under a
  // different spelling. The assertion below makes sure the spelling did change; otherwise the test
  // would prove nothing.
  CharUpperBuffW(running.data(), static_cast<DWORD>(running.size()));
  ASSERT_NE(running, places_.target.wstring());
  places_.running = running;

  const auto installed = installSignedClient(places_);
  ASSERT_TRUE(installed) << installed.error().text;
  EXPECT_EQ(snapshot(places_.target), before);
  EXPECT_EQ(fs::last_write_time(places_.target / release::kClientFile), written);
  // No candidate and no backup: the files were never copied or swapped.
  EXPECT_EQ(besideTarget(), std::vector<std::string>{"VelkoranWin7"});
  expectShortcutToTarget();
}

TEST_F(InstallOnWine, AnInstalledCopyIsReplacedOnlyWhenItIsKnownAndHoldsNothingElse) {
  // The cases install something different at the target each time, while the running set stays
  // good, so a refusal is due to the installed copy.
  const struct {
    const char* what;
    std::function<void(const fs::path&)> install;
    const char* error;  // null: replaced
  } cases[] = {
      {"a copy equal to the release", [](const fs::path& t) { putSet(t); }, nullptr},
      {"an unknown build",
       [](const fs::path& t) {
         // The envelope here is validly signed and names this very client. The copy is still
         // refused, because its client's hash is judged against the release being installed.
         fs::create_directories(t);
         put(t / release::kClientFile, kUnknownClient);
         put(t / release::kEnvelopeFile, envelopeFor(kUnknownClient, kLauncher));
       },
       "Установленная копия неизвестна. Она сохранена без изменений."},
      {"an extra file beside the release",
       [](const fs::path& t) {
         putSet(t);
         put(t / "debug.log", "x");
       },
       "В папке клиента есть посторонние файлы; автоматическое обновление остановлено"},
      {"no client, only the launcher",
       [](const fs::path& t) {
         // The inventory must refuse this folder, as installSignedClient looks up the client's
         // entry right after it.
         fs::create_directories(t);
         put(t / release::kLauncherFile, kLauncher);
       },
       "installed client missing"},
  };
  putSet(places_.running);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the backup or candidate of the previous case; the count of two entries below depends
    // on that.
    fs::remove_all(local_);
    fs::remove(shortcut());
    c.install(places_.target);
    // Taken before the install, to be compared with the backup after a swap or with the target
    // after a refusal.
    const auto old = snapshot(places_.target);

    const auto installed = installSignedClient(places_);
    const auto beside = besideTarget();
    // Both outcomes leave the target and one sibling. The plain name sorts before the longer ones
    // that begin with it, so the sibling is the second entry.
    ASSERT_EQ(beside.size(), 2u);
    ASSERT_EQ(beside[0], "VelkoranWin7");
    const fs::path other = places_.target.parent_path() / beside[1];
    if (c.error == nullptr) {
      ASSERT_TRUE(installed) << installed.error().text;
      // Swapped all the same: the fresh copy in place, the old one kept.
      EXPECT_TRUE(beside[1].starts_with("VelkoranWin7.before-")) << beside[1];
      EXPECT_EQ(snapshot(other), old);
      EXPECT_EQ(snapshot(places_.target), snapshot(places_.running));
      expectShortcutToTarget();
    } else {
      ASSERT_FALSE(installed);
      EXPECT_EQ(installed.error().text, c.error);
      // Untouched, and the filled candidate left behind for a look.
      EXPECT_EQ(snapshot(places_.target), old);
      EXPECT_TRUE(beside[1].starts_with("VelkoranWin7.candidate-")) << beside[1];
      EXPECT_EQ(beside[1].size(), std::string("VelkoranWin7.candidate-").size() + 32);
      EXPECT_EQ(snapshot(other), snapshot(places_.running));
      EXPECT_FALSE(fs::exists(shortcut()));
    }
  }
}

TEST_F(InstallOnWine, WithoutSystemPowerShellTheInstallStandsAndTheShortcutIsReported) {
  putSet(places_.running);
  // With the program gone CreateProcessW has nothing to start, as makeShortcut gives it a full
  // path and no search takes place.
  fs::remove(powerShell_);
  // A powershell.exe planted where a search would look first (the program's
  // folder, which is also the current one) must never run.
  const std::vector<fs::path> planted = {base::executablePath().parent_path() / "powershell.exe",
                                         fs::current_path() / "powershell.exe",
                                         places_.running / "powershell.exe"};
  for (const auto& p : planted) {
    fs::remove(p);  // the program's folder is also the current one under CTest
    fs::copy_file(VELKORAN_FAKE_POWERSHELL, p);
  }
  const auto installed = installSignedClient(places_);
  // Removed before the assertions, so that a failure leaves no planted program for later tests.
  for (const auto& p : planted) fs::remove(p);

  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().text, "Клиент установлен, но ярлык не создан");
  // The shortcut is the last step, so its failure is reported while the files are already in place
  // and complete.
  EXPECT_EQ(snapshot(places_.target), snapshot(places_.running));
  EXPECT_FALSE(fs::exists(shortcut()));
}

TEST_F(InstallOnWine, TheStandInAcceptsOnlyTheClientsExactInvocation) {
  using Variables = std::vector<std::pair<std::u16string, std::u16string>>;
  // The first entry is the client's path and the second the profile folder; the cases below pick
  // them by index.
  const Variables both = {{u"VELKORAN_INSTALL_TARGET", u"C:\\p\\VELKORAN-Win7.exe"},
                          {u"VELKORAN_PROFILE_ROOT", u"C:\\profile"}};
  const auto exact = clientArguments();
  auto changedText = exact;
  // The quoted word is 9 characters long, and its replacement differs in one letter's case. If the
  // word were gone from the command, find would give npos and replace would throw, so the case
  // cannot silently test unchanged text.
  changedText[4].replace(changedText[4].find(u"'Desktop'"), 9, u"'desktop'");
  auto missing = exact;
  // Index 0 is the program name, so index 2 is the second real argument, -NonInteractive.
  missing.erase(missing.begin() + 2);
  auto extra = exact;
  extra.push_back(u"-NoExit");
  // Keeps the first three entries and joins the next two with a space, which gives four entries.
  // The text is the same, but the argument boundary has moved.
  auto joined = std::vector<std::u16string>(exact.begin(), exact.begin() + 3);
  joined.push_back(exact[3] + u" " + exact[4]);
  const struct {
    const char* what;
    std::vector<std::u16string> arguments;
    Variables variables;
    bool accepted;
  } cases[] = {
      {"the client's invocation", exact, both, true},
      {"one letter of the command changed", changedText, both, false},
      {"-NonInteractive missing", missing, both, false},
      {"an argument more", extra, both, false},
      {"-Command and its text as one argument", joined, both, false},
      {"a relative target",
       exact,
       {{u"VELKORAN_INSTALL_TARGET", u"VELKORAN-Win7.exe"}, both[1]},
       false},
      {"no profile variable", exact, {both[0]}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The check below reads the shortcut's existence, so a link made by an accepted case must not
    // carry over.
    fs::remove(shortcut());
    const int code = runPowerShell(c.arguments, c.variables);
    EXPECT_EQ(code == 0, c.accepted) << code;
    // Exit code and shortcut have to agree: a refused invocation must also leave nothing on the
    // desktop.
    EXPECT_EQ(fs::exists(shortcut()), c.accepted);
  }
}

TEST(CommandLineOnWine, QuotedArgumentsComeBackThroughCommandLineToArgvW) {
  // The list goes for the awkward spots of Windows quoting: an empty argument, spaces and tabs,
  // quotes, backslashes before a quote and at the end, the real shortcut command and text outside
  // ASCII.
  const std::vector<std::u16string> cases = {u"",
                                             u"plain",
                                             u"two words",
                                             u"tab\tin",
                                             u"\"quoted\"",
                                             u"a\\\"b",
                                             u"trailing\\",
                                             u"trailing space\\",
                                             u"C:\\dir\\",
                                             u"\\\\server\\share dir\\\\",
                                             u"\\\\\\\"x\"\\",
                                             base::utf8ToUtf16(kShortcutCommand),
                                             u"Юникод и пробел"};
  for (const auto& argument : cases) {
    // The tested argument stands between two plain ones. The program name is parsed by rules of
    // its own, so the argument cannot be first; "after" shows that its quoting ended where it
    // should. For "trailing space\" the last backslash must be doubled inside the quotes, or it
    // would escape the closing quote and swallow "after".
    const std::vector<std::u16string> arguments = {u"powershell.exe", argument, u"after"};
    const std::u16string line = base::commandLine(arguments);
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(reinterpret_cast<const wchar_t*>(line.c_str()), &count);
    ASSERT_NE(argv, nullptr);
    // The strings are copied before LocalFree, which releases the array and its text as one block.
    // An empty argument that was not quoted would vanish here and leave two entries instead of
    // three.
    std::vector<std::u16string> back;
    for (int i = 0; i < count; ++i)
      back.emplace_back(reinterpret_cast<const char16_t*>(argv[i]));
    LocalFree(argv);
    EXPECT_EQ(back, arguments) << base::utf16ToUtf8(line);
  }
}

}  // namespace
}  // namespace velkoran::install
