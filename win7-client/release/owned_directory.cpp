/*
 * Ties the bytes of a ZIP archive to a Release. openReleaseArchive matches the whole archive and
 * parses it, checkReleaseEntry then judges one entry by its listed name, kind and size, and
 * readReleaseEntry unpacks that entry and matches its hash. Separately, compareInventory matches
 * two file lists.
 */
#include "win7-client/release/owned_directory.hpp"

#include <string>

#include "security/core/protocol.hpp"
#include "win7-client/base/text.hpp"

namespace velkoran::release {
namespace {

bool programFileName(std::string_view name) { return name == kClientFile || name == kLauncherFile; }

}  // namespace

bool ownedEntryName(std::string_view name) {
  return programFileName(name) || name == kEnvelopeFile;
}

Result<ZipArchive> openReleaseArchive(std::string_view archive, const Release& release) {
  // The size is compared first, so an archive of the wrong length is refused without being hashed.
  if (static_cast<std::int64_t>(archive.size()) != release.Size ||
      protocol::hash(archive) != release.SHA)
    return fail(std::string(message::kArchiveMismatch));
  auto zip = openZip(archive);
  if (!zip) return std::unexpected(zip.error());
  if (zip->entries.size() != 2) return fail(std::string(message::kZipInventory));
  return zip;
}

Status checkReleaseEntry(const ZipArchive& archive, std::size_t index, const Release& release) {
  const ZipEntry& entry = archive.entries.at(index);
  const auto file = release.Files.find(entry.name);
  bool ok = programFileName(entry.name) && file != release.Files.end() && entry.regularFile &&
            static_cast<std::int64_t>(entry.size) == file->second.Size;
  // Looks only at earlier entries, so a repeated name is refused at its second occurrence.
  for (std::size_t i = 0; ok && i < index; ++i)
    ok = !base::equalFold(archive.entries[i].name, entry.name);
  if (!ok) return fail(std::string(message::kZipEntryRejected));
  return {};
}

Result<std::string> readReleaseEntry(const ZipArchive& archive, std::size_t index,
                                     const Release& release) {
  // at() throws for a name the release does not list, so checkReleaseEntry has to accept the entry
  // first.
  const ReleaseFile& file = release.Files.at(archive.entries.at(index).name);
  // One byte past the size, so that a longer stream shows as longer.
  auto bytes = readEntry(archive, index, static_cast<std::size_t>(file.Size) + 1);
  if (!bytes || static_cast<std::int64_t>(bytes->size()) != file.Size ||
      protocol::hash(*bytes) != file.SHA)
    return fail(std::string(message::kZipBytesChanged));
  return bytes;
}

Status compareInventory(const Inventory& actual, const Inventory& expected) {
  if (actual.size() != expected.size()) return fail(std::string(message::kOldInventoryChanged));
  // With equal counts, finding each expected name also rules out extra ones.
  for (const auto& [name, want] : expected) {
    const auto got = actual.find(name);
    if (got == actual.end() || got->second.Size != want.Size || got->second.SHA != want.SHA)
      return fail(std::string(message::kOldAppChanged));
  }
  return {};
}

std::filesystem::path besidePath(const std::filesystem::path& target, std::string_view kind,
                                 std::string_view id) {
  std::filesystem::path out = target;
  // += extends the last name instead of adding a folder level: target "app", kind "new" and id "7"
  // give "app.new-7".
  out += base::toPath(std::string(".") + std::string(kind) + "-" + std::string(id));
  return out;
}

}  // namespace velkoran::release
