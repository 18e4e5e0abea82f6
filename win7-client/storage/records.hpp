// Protected records: one JSON value per file, sealed for the current Windows
// user, replaced atomically. Implemented in records_windows.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "security/core/error.hpp"
#include "security/core/json_text.hpp"
#include "security/core/record.hpp"

namespace velkoran::storage {

inline constexpr size_t kMaxRecordBytes = 1'048'576;

namespace message {
inline constexpr std::string_view kReparsePoint = "profile reparse point denied";
inline constexpr std::string_view kDpapiFailed = "DPAPI failed";
inline constexpr std::string_view kSealedTooLarge = "protected record too large";
inline constexpr std::string_view kRecordTooLarge = "record too large";
inline constexpr std::string_view kCommitFailed = "protected record commit failed";
inline constexpr std::string_view kRandomUnavailable = "secure random unavailable";
}  // namespace message

// Seals (unseal false) or unseals the bytes with the data protection service.
Result<std::string> protect(std::string_view data, bool unseal);

// Creates the directory with its parents and refuses a chain holding a reparse point.
Status safeDir(const std::filesystem::path& dir);

// The walk of safeDir from the directory up to its volume root: every step
// must have readable attributes without the reparse-point bit (0x400).
using AttributeReader = std::function<std::optional<std::uint32_t>(const std::filesystem::path&)>;
Status refuseReparseChain(const std::filesystem::path& dir, const AttributeReader& attributes);

// The record's JSON text, sealed and atomically replaced.
Status savePrivateText(const std::filesystem::path& path, std::string_view json);
Status savePrivate(const std::filesystem::path& path, const json::Value& value);

// The record's JSON text; a missing file fails with ErrorKind::kNotFound.
Result<std::string> loadPrivateText(const std::filesystem::path& path);
Result<json::Value> loadPrivate(const std::filesystem::path& path);

// Unsealing costs milliseconds, and every relay command reads the file
// self-check and roots records: for those, the plain text of the sealed bytes
// last read is given again while the file holds exactly those bytes. Records
// holding keys or tokens are never kept.
bool keepsUnsealed(const std::filesystem::path& path);

class UnsealedRecords {
 public:
  using Unseal = std::function<Result<std::string>(std::string_view sealed)>;
  // The plain text of `sealed`, read from `path`; `unseal` runs unless these
  // bytes were the last unsealed for that path. Failures are not kept.
  Result<std::string> text(const std::filesystem::path& path, std::string_view sealed,
                           const Unseal& unseal);

 private:
  struct Kept {
    std::string sealed;
    std::string plain;
  };
  std::mutex mu_;
  std::map<std::filesystem::path, Kept> kept_;
};

// Declared records: written as their canonical text; read leniently, so keys
// the record does not know are ignored and missing keys keep their values.
template <json::Record T>
Status saveRecord(const std::filesystem::path& path, const T& value) {
  auto text = json::canonical(value);
  if (!text) return std::unexpected(text.error());
  return savePrivateText(path, *text);
}

template <class T>
Status loadRecord(const std::filesystem::path& path, T& target) {
  auto text = loadPrivateText(path);
  if (!text) return std::unexpected(text.error());
  return json::lenient(*text, target);
}

// 48 lowercase hex digits from the system's cryptographic random source; the
// process stops when the source fails.
std::string randomID();
std::string randomBytes(std::size_t n);

}  // namespace velkoran::storage
