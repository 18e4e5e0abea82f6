/*
 * Installs the signed client for the current user from the folder the program runs in, and makes
 * its shortcut. installSignedClient first has localSignedPair check the envelope and both program
 * files, then fills a candidate folder beside the target and puts it in place: by a plain rename
 * when the target is absent, by swapOwned when a replaceable copy stands there. makeShortcut comes
 * last and runs the system's PowerShell, so its failure leaves a finished installation. When the
 * program already runs from the target, makeShortcut alone follows the check.
 */
#include "win7-client/install/installation.hpp"

#include <windows.h>

#include <ctime>
#include <string>
#include <vector>

#include "security/core/protocol.hpp"
#include "win7-client/base/command_line.hpp"
#include "win7-client/base/handles_windows.hpp"
#include "win7-client/base/system_windows.hpp"
#include "win7-client/base/text.hpp"
#include "win7-client/base/win32_error_windows.hpp"
#include "win7-client/release/owned_directory.hpp"
#include "win7-client/service/accounts.hpp"
#include "win7-client/storage/records.hpp"
#include "win7-client/update/floor.hpp"
#include "win7-client/update/job_windows.hpp"

namespace velkoran::install {
namespace {

namespace fs = std::filesystem;

// The random id in the candidate and backup folder names is cut to 32 characters.
constexpr std::size_t kInstallIdLength = 32;

// wchar_t is 16 bits wide on Windows, so the units are viewed in place without converting. The
// view owns nothing: makeShortcut copies it into a u16string within the same expression, before
// the temporary wstring dies.
std::u16string_view u16(const std::wstring& s) {
  return {reinterpret_cast<const char16_t*>(s.data()), s.size()};
}

// Only "no such name" counts as absent; any other answer leaves the name to
// the inventory, which then says what is wrong with it.
bool absent(const fs::path& path) {
  // The parent folder exists by the time this is asked, so a free name gives ERROR_FILE_NOT_FOUND
  // and not ERROR_PATH_NOT_FOUND.
  return GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES &&
         GetLastError() == ERROR_FILE_NOT_FOUND;
}

// The bytes copied are the bytes checked: the running program's folder may
// be a download folder that changes after the set was verified.
Status copyProgramFile(const fs::path& from, const fs::path& into, std::string_view name,
                       const release::ReleaseFile& expected) {
  auto bytes = release::readBounded(from / base::toPath(name),
                                    static_cast<std::size_t>(release::kMaxProgramFileBytes));
  if (!bytes) return std::unexpected(bytes.error());
  // Size goes first because it is cheap: with 100 bytes listed and 99 read, the hash is not
  // computed.
  if (static_cast<std::int64_t>(bytes->size()) != expected.Size ||
      protocol::hash(*bytes) != expected.SHA)
    return failWith(release::message::kAppBytesChanged);
  return release::writeFresh(into / base::toPath(name), *bytes);
}

// The envelope is written last, so a failure at either program returns before the candidate gets
// one. The names come from a fixed list, not from the release, whose entries merely supply size
// and hash.
Status fillCandidate(const fs::path& from, const fs::path& candidate, const LocalSignedSet& set) {
  for (const std::string_view name : {release::kClientFile, release::kLauncherFile}) {
    const auto file = set.release.Files.find(std::string(name));
    if (file == set.release.Files.end()) return failWith(release::message::kInventoryRejected);
    if (auto ok = copyProgramFile(from, candidate, name, file->second); !ok) return ok;
  }
  return release::writeFresh(candidate / base::toPath(release::kEnvelopeFile), set.envelope);
}

// The block GetEnvironmentStringsW hands out, ending at its double NUL.
std::u16string currentEnvironment() {
  wchar_t* strings = GetEnvironmentStringsW();
  if (strings == nullptr) return {};
  // Each step skips one string with its NUL, and an empty string ends the walk. For "A=1", NUL,
  // "B=2", NUL, NUL the end moves from 0 to 4 to 8, so the block holds 8 units: the strings with
  // their own NULs, without the final one.
  const wchar_t* end = strings;
  while (*end != L'\0') end += wcslen(end) + 1;
  std::u16string block(reinterpret_cast<const char16_t*>(strings),
                       static_cast<std::size_t>(end - strings));
  FreeEnvironmentStringsW(strings);
  return block;
}

std::u16string u16Text(std::string_view ascii) {
  return base::utf8ToUtf16(ascii);
}

}  // namespace

// The envelope is checked before the programs, because the release it yields supplies what
// verifyPair compares them with. The checked bytes are returned too, so that fillCandidate writes
// those and does not read the file again.
Result<LocalSignedSet> localSignedPair(const fs::path& folder) {
  auto envelope = release::readBounded(folder / base::toPath(release::kEnvelopeFile),
                                       release::kMaxEnvelopeBytes);
  if (!envelope) return failWith(message::kNoLocalEnvelope);
  auto release = checkLocalEnvelope(*envelope, update::updateFloor(), nullptr,
                                    static_cast<std::int64_t>(std::time(nullptr)));
  if (!release) return std::unexpected(release.error());
  if (auto ok = release::verifyPair(folder, *release); !ok) return std::unexpected(ok.error());
  return LocalSignedSet{std::move(*envelope), std::move(*release)};
}

Result<InstallPlaces> userInstallPlaces() {
  const fs::path program = base::executablePath();
  if (program.empty()) return fail("program path unavailable");
  auto target = service::installedDir();
  if (!target) return std::unexpected(target.error());
  auto profile = service::profileRoot();
  if (!profile) return std::unexpected(profile.error());
  return InstallPlaces{program.parent_path(), std::move(*target), std::move(*profile)};
}

Status installSignedClient(const InstallPlaces& places) {
  auto set = localSignedPair(places.running);
  if (!set) return std::unexpected(set.error());
  const fs::path& target = places.target;
  // Already running from the installation: only the shortcut is renewed.
  if (update::samePlace(places.running, target))
    return makeShortcut(target, places.profile);

  // CreateDirectoryW makes just the last folder of a path, so the parent has to stand before the
  // candidate is created.
  if (auto ok = storage::safeDir(target.parent_path()); !ok) return ok;
  // One id serves both the candidate and the backup of a run, and being random it keeps clear of a
  // candidate left by an earlier failure.
  const std::string id = storage::randomID().substr(0, kInstallIdLength);
  const fs::path candidate = release::besidePath(target, "candidate", id);
  // No security attributes: the folder inherits LOCALAPPDATA's private ACL.
  if (!CreateDirectoryW(candidate.c_str(), nullptr))
    return std::unexpected(base::systemError("create directory", candidate, GetLastError()));
  // From here on a failure leaves the candidate behind and the target as it was.
  if (auto ok = fillCandidate(places.running, candidate, *set); !ok) return ok;

  // Flags of 0 make the rename fail if the target has appeared since the check, rather than
  // replace it.
  if (absent(target)) {
    if (!MoveFileExW(candidate.c_str(), target.c_str(), 0))
      return std::unexpected(
          base::systemError("rename " + base::fromPath(candidate) + " to", target, GetLastError()));
  } else {
    auto old = release::inventoryOwnDirectory(target);
    if (!old) return std::unexpected(old.error());
    // The installed client's hash decides, not the envelope lying beside it. A copy that may not
    // be replaced stays as it is, and the candidate stays too.
    const auto& installed = old->at(std::string(release::kClientFile));
    if (!replaceableInstalledCopy(installed.SHA, set->release))
      return failWith(message::kUnknownInstalledCopy);
    if (auto ok = release::swapOwned(target, candidate, release::besidePath(target, "before", id),
                                     *old, set->release);
        !ok)
      return ok;
  }
  return makeShortcut(target, places.profile);
}

Status installSignedClient() {
  auto places = userInstallPlaces();
  if (!places) return std::unexpected(places.error());
  return installSignedClient(*places);
}

Result<fs::path> systemPowerShell() {
  std::wstring directory(MAX_PATH + 1, L'\0');
  // On success the result is the length without the NUL, 19 for "C:\Windows\System32"; when the
  // buffer is too small it is the size needed. A value at or past the buffer size therefore means
  // no usable path.
  const UINT n = GetSystemDirectoryW(directory.data(), static_cast<UINT>(directory.size()));
  if (n == 0 || n >= directory.size())
    return std::unexpected(base::systemError("system directory", GetLastError()));
  directory.resize(n);
  return fs::path(directory) / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe";
}

// Hands the two paths over as environment variables and keeps the command text fixed, so spaces or
// quotes in a path cannot change how the command is parsed. Waits for the child, and reports
// failures at any step with one message.
Status makeShortcut(const fs::path& target, const fs::path& profile) {
  const auto powerShell = systemPowerShell();
  if (!powerShell) return failWith(message::kShortcutNotCreated);

  std::vector<std::u16string> arguments = {u"powershell.exe"};
  for (const std::string_view argument : kShortcutArguments) arguments.push_back(u16Text(argument));
  // Not const, because CreateProcessW requires a command line it may write to.
  std::u16string line = base::commandLine(arguments);

  const std::pair<std::u16string, std::u16string> variables[] = {
      {u16Text(kShortcutTargetVariable),
       std::u16string(u16((target / base::toPath(release::kClientFile)).wstring()))},
      {u16Text(kShortcutProfileVariable), std::u16string(u16(profile.wstring()))}};
  // The client's own environment may already hold these names, even in another letter case; the
  // values given here have to win.
  std::u16string environment = base::environmentBlock(currentEnvironment(), variables);

  // Started in the system directory, so that nothing in the running
  // program's (download) folder is near the child either.
  const fs::path workingDirectory = powerShell->parent_path().parent_path().parent_path();
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(powerShell->c_str(), reinterpret_cast<wchar_t*>(line.data()), nullptr,
                      nullptr, FALSE, CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT,
                      environment.data(), workingDirectory.c_str(), &startup, &info))
    return failWith(message::kShortcutNotCreated);
  const base::UniqueKernelHandle process(info.hProcess);
  const base::UniqueKernelHandle thread(info.hThread);
  // Starts as a failure, so success needs both a finished wait and an exit code of 0 read from the
  // process.
  DWORD code = 1;
  if (WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(process.get(), &code) || code != 0)
    return failWith(message::kShortcutNotCreated);
  return {};
}

}  // namespace velkoran::install
