// JSON text as the authority library reads and writes it: the structural
// walk over untrusted text, a reader over text that passed the walk, the
// canonical writer's pieces and base64.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "security/core/error.hpp"

namespace velkoran::json {

// A generic value: objects are tables, arrays are lists. Numbers read from
// text are always held as 64-bit floats, whatever their spelling.
using Value = nlohmann::json;

// Refusal codes of the JSON layer (ErrorKind::kRejected, text = code).
inline constexpr std::string_view kInvalidJson = "invalid_json";
inline constexpr std::string_view kJsonLimits = "json_limits";
inline constexpr std::string_view kDuplicateKey = "duplicate_or_invalid_key";
inline constexpr std::string_view kTrailingJson = "trailing_json";
inline constexpr std::string_view kInvalidSchema = "invalid_schema";

inline std::unexpected<Error> Rejected(std::string_view code) {
  return fail(ErrorKind::kRejected, std::string(code));
}

struct Limits {
  std::size_t maxBytes;  // 0: no limit
  int maxDepth;          // the outermost value has depth 0
  int maxValues;         // negative: no budget
  bool uniqueKeys;       // refuse a key repeated within one object
};

// Untrusted text: every bound of the protocol.
inline constexpr Limits kStrictLimits{262144, 16, 4096, true};
// The program's own sealed records: well-formed UTF-8 JSON of any size; a
// repeated key keeps its last value. The depth bound only keeps recursion
// finite.
inline constexpr Limits kLenientLimits{0, 512, -1, false};

bool ValidUtf8(std::string_view text);

// The structural walk: size, UTF-8, depth, value budget, repeated keys
// (compared after unescaping), well-formedness and trailing data.
Status Walk(std::string_view text, const Limits& limits);

// Reads tokens of text that passed Walk. Every call reports false instead of
// misreading when the text is not what the caller expects, so decoding into
// the wrong shape fails cleanly.
class Reader {
 public:
  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // The next non-space character, or '\0' at the end.
  char Peek() {
    SkipSpace();
    return p_ < end_ ? *p_ : '\0';
  }
  bool AtEnd() { return Peek() == '\0' && p_ == end_; }

  // Container iteration: `for (bool first = true; r.Next(']', first); first = false)`.
  // Consumes the separator before an element and the closing bracket after the last.
  bool Enter(char open);
  bool Next(char close, bool first);

  bool ReadString(std::string& out);
  // An object key and its colon; the view lives until the next call.
  bool ReadKey(std::string_view& key);
  bool ReadNumber(std::string_view& text);
  bool ReadBool(bool& out);
  bool ReadNull();
  bool Skip();
  // Whether a container ended without its closing bracket.
  bool Failed() const { return failed_; }

 private:
  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  const char* p_;
  const char* end_;
  std::string keyScratch_;
  bool failed_ = false;
};

// A generic value from the reader; false for a number outside the float range.
bool ReadValue(Reader& reader, Value& out);
// Generic decode of a whole text under the given limits.
Result<Value> ParseValue(std::string_view text, const Limits& limits = kStrictLimits);

// A number token as a 64-bit float, rounded to nearest; false when its
// magnitude is beyond the largest float (underflow reads as zero or subnormal).
bool ParseFloat(std::string_view number, double& out);

// Canonical writer pieces.
void AppendString(std::string& out, std::string_view text);
bool AppendFloat(std::string& out, double value);  // false for NaN and infinities
void AppendInt(std::string& out, std::int64_t value);
void AppendUint(std::string& out, std::uint64_t value);
bool AppendValue(std::string& out, const Value& value);  // false for unwritable values

// Standard base64 with padding.
std::string EncodeBase64(std::string_view bytes);
// Padding required, nonzero trailing bits refused; `skipNewlines` ignores CR
// and LF anywhere, as strict-mode decoders of the standard encoding do.
bool DecodeBase64(std::string_view text, std::string& out, bool skipNewlines = false);

}  // namespace velkoran::json
