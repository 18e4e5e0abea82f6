// Installation for the current user: the signed set beside the running
// program is copied into the installation directory, an earlier installed copy
// is replaced only when it is a known build, and a desktop shortcut is made.
//
// The decisions that need no file system live in install.cpp and are tested
// natively; the functions marked "Windows" are defined in install_windows.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "security/core/error.hpp"
#include "win7-client/release/manifest.hpp"

namespace velkoran::install {

namespace message {
inline constexpr std::string_view kNoLocalEnvelope =
    "Рядом с клиентом нет подписанного файла обновления";
inline constexpr std::string_view kPackageBuildMismatch =
    "Версия пакета не совпадает с запущенным клиентом";
inline constexpr std::string_view kUnknownInstalledCopy =
    "Установленная копия неизвестна. Она сохранена без изменений.";
inline constexpr std::string_view kShortcutNotCreated = "Клиент установлен, но ярлык не создан";
}  // namespace message

inline constexpr std::string_view kShortcutTargetVariable = "VELKORAN_INSTALL_TARGET";
inline constexpr std::string_view kShortcutProfileVariable = "VELKORAN_PROFILE_ROOT";
// Paths reach the command only through the two variables above, so nothing
// in a path can become PowerShell code.
inline constexpr std::string_view kShortcutCommand =
    "$ErrorActionPreference='Stop';$s=New-Object -ComObject WScript.Shell;"
    "$l=$s.CreateShortcut((Join-Path ([Environment]::GetFolderPath('Desktop')) "
    "'VELKORAN Win7.lnk'));$l.TargetPath=$env:VELKORAN_INSTALL_TARGET;"
    "$l.WorkingDirectory=$env:VELKORAN_PROFILE_ROOT;$l.Save()";
inline constexpr std::array<std::string_view, 4> kShortcutArguments = {
    "-NoProfile", "-NonInteractive", "-Command", kShortcutCommand};

// The envelope of a local signed set and the release it carries.
struct LocalSignedSet {
  std::string envelope;
  release::Release release;
};

// --- Portable decisions ----------------------------------------------------

// The envelope beside the program, verified for "x64" and this very build
// (not a newer one) against `floor` at `now`; `key` null: the built-in key.
Result<release::Release> checkLocalEnvelope(std::string_view envelope, std::int64_t floor,
                                   const release::ReleaseKey* key, std::int64_t now);

// An installed copy may be replaced when its main program's SHA-256 is the
// release's own or one of the known earlier builds.
bool replaceableInstalledCopy(std::string_view installedSha, const release::Release& release,
                              std::span<const std::string_view> knownBuilds);
// The same against the build's eight known digests.
bool replaceableInstalledCopy(std::string_view installedSha, const release::Release& release);

// --- Windows ---------------------------------------------------------------

// The folder's signed set: its envelope (read up to 2 MiB), verified for this
// build with the built-in key, the update floor and the clock, and both
// program files exactly as the release names them.
Result<LocalSignedSet> localSignedPair(const std::filesystem::path& folder);

// Where installation reads from and writes to; tests point them at folders of
// their own.
struct InstallPlaces {
  std::filesystem::path running;  // the running program's folder
  std::filesystem::path target;   // the installation directory
  std::filesystem::path profile;  // the shortcut's working directory
};

// The places of this user: the program's folder, LOCALAPPDATA's installation
// and profile directories.
Result<InstallPlaces> userInstallPlaces();

Status installSignedClient(const InstallPlaces& places);
Status installSignedClient();

// The desktop shortcut to `target`'s client, working in `profile`, made by
// Windows PowerShell from the system directory; any failure is
// kShortcutNotCreated.
Status makeShortcut(const std::filesystem::path& target, const std::filesystem::path& profile);

// The Windows PowerShell of the system directory, never one found by a search.
Result<std::filesystem::path> systemPowerShell();

}  // namespace velkoran::install
