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

inline std::unexpected<Error> rejected(std::string_view code) {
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

bool validUtf8(std::string_view text);

// The structural walk: size, UTF-8, depth, value budget, repeated keys
// (compared after unescaping), well-formedness and trailing data.
Status walk(std::string_view text, const Limits& limits);

// Reads tokens of text that passed Walk. Every call reports false instead of
// misreading when the text is not what the caller expects, so decoding into
// the wrong shape fails cleanly.
class Reader {
 public:
  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // The next non-space character, or '\0' at the end.
  char peek() {
    skipSpace();
    return p_ < end_ ? *p_ : '\0';
  }
  bool atEnd() { return peek() == '\0' && p_ == end_; }

  // Container iteration: `for (bool first = true; r.Next(']', first); first = false)`.
  // Consumes the separator before an element and the closing bracket after the last.
  bool enter(char open);
  bool next(char close, bool first);

  bool readString(std::string& out);
  // An object key and its colon; the view lives until the next call.
  bool readKey(std::string_view& key);
  bool readNumber(std::string_view& text);
  bool readBool(bool& out);
  bool readNull();
  bool skip();
  // Whether a container ended without its closing bracket.
  bool failed() const { return failed_; }

 private:
  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  const char* p_;
  const char* end_;
  std::string keyScratch_;
  bool failed_ = false;
};

// A generic value from the reader; false for a number outside the float range.
bool readValue(Reader& reader, Value& out);
// Generic decode of a whole text under the given limits.
Result<Value> parseValue(std::string_view text, const Limits& limits = kStrictLimits);

// A number token as a 64-bit float, rounded to nearest; false when its
// magnitude is beyond the largest float (underflow reads as zero or subnormal).
bool parseFloat(std::string_view number, double& out);

// Canonical writer pieces.
void appendString(std::string& out, std::string_view text);
bool appendFloat(std::string& out, double value);  // false for NaN and infinities
void appendInt(std::string& out, std::int64_t value);
void appendUint(std::string& out, std::uint64_t value);
bool appendValue(std::string& out, const Value& value);  // false for unwritable values

// Standard base64 with padding.
std::string encodeBase64(std::string_view bytes);
// Padding required, nonzero trailing bits refused; `skipNewlines` ignores CR
// and LF anywhere, as strict-mode decoders of the standard encoding do.
bool decodeBase64(std::string_view text, std::string& out, bool skipNewlines = false);

}  // namespace velkoran::json
