/*
 * Maps a user name to a fixed-length store key, and a parsed account choice to the directory of
 * its records, without touching the disk.
 */
#include "win7-client/service/accounts.hpp"

#include "security/core/protocol.hpp"
#include "win7-client/base/text.hpp"
#include "win7-client/storage/profile_layout.hpp"

namespace velkoran::service {

std::string accountKey(std::string_view userName) {
  return protocol::hash(base::toLower(base::trimSpace(userName)));
}

Result<std::filesystem::path> storeFromChoice(const std::filesystem::path& profileDir,
                                              const json::Value& choice) {
  // Stays empty when the choice is no object, lacks "key" or holds a non-string, and so ends at
  // kCorruptChoice.
  std::string key;
  if (choice.is_object()) {
    const auto it = choice.find("key");
    if (it != choice.end() && it->is_string()) key = it->get<std::string>();
  }
  if (key == kLegacyKey) return profileDir;
  if (key.size() == 64) {
    for (char c : key) {
      const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      // The key becomes a directory name, so separators and dots must not pass.
      if (!hex) return fail("invalid hexadecimal account key");
    }
    return profileDir / storage::kAccountsDir / key;
  }
  return fail(std::string(kCorruptChoice));
}

}  // namespace velkoran::service
