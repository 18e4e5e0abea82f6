/*
 * Checks, reads and writes JSON text, and converts base64. Reading takes two passes: walk tests
 * size, UTF-8, grammar, limits and keys without building anything, then a Reader goes over the
 * same text and fills values; parseValue runs both in that order. Both passes share the scan
 * functions, which move the caller's cursor only after a complete token, so they agree on where
 * tokens end. The append functions write one canonical spelling to the end of the caller's string,
 * and those that can fail may leave partial text there.
 */
#include "security/core/json_text.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unordered_set>
#include <vector>

namespace velkoran::json {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// out changes only when all four digits are present and valid.
bool hex4(const char* p, const char* end, std::uint32_t& out) {
  if (end - p < 4) return false;
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = hexDigit(p[i]);
    if (d < 0) return false;
    v = v << 4 | static_cast<std::uint32_t>(d);
  }
  out = v;
  return true;
}

// cp must be at most U+10FFFF and no surrogate; scanString sees to both. U+00E9 becomes 0xC0 | 3
// and 0x80 | 0x29, that is C3 A9.
void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// One string token starting at the quote; p ends after the closing quote.
// With `out`, the decoded text is appended. A \u escape of a lone surrogate
// decodes to U+FFFD, like the decoders of the service's own stack.
bool scanString(const char*& p, const char* end, std::string* out) {
  const char* q = p + 1;
  for (;;) {
    // Plain bytes are appended as one run up to the next quote, backslash or control character.
    // Bytes from 0x80 up pass unchecked, since walk validates UTF-8 beforehand.
    const char* run = q;
    while (q < end) {
      const auto c = static_cast<unsigned char>(*q);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++q;
    }
    if (out) out->append(run, q);
    // Input that ends inside the string and raw control characters both fail. p is then unchanged,
    // but out may already hold part of the text.
    if (q >= end || static_cast<unsigned char>(*q) < 0x20) return false;
    if (*q == '"') {
      p = q + 1;
      return true;
    }
    if (++q >= end) return false;
    const char e = *q++;
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        std::uint32_t cp = 0;
        if (!hex4(q, end, cp)) return false;
        q += 4;
        if (cp >= 0xD800 && cp < 0xE000) {
          std::uint32_t low = 0;
          if (cp < 0xDC00 && end - q >= 6 && q[0] == '\\' && q[1] == 'u' &&
              hex4(q + 2, end, low) && low >= 0xDC00 && low < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            q += 6;
          } else {
            cp = 0xFFFD;
          }
        }
        if (out) appendUtf8(*out, cp);
        continue;
      }
      default:
        return false;
    }
    if (out) out->push_back(plain);
  }
}

// Takes the longest JSON number at p and does not look at what follows: "012" scans as "0" and
// leaves "12" for the caller to refuse. "-", "1." and "1e" fail because a digit is required there.
bool scanNumber(const char*& p, const char* end) {
  const char* q = p;
  if (q < end && *q == '-') ++q;
  if (q >= end) return false;
  if (*q == '0') {
    ++q;
  } else if (*q >= '1' && *q <= '9') {
    while (q < end && isDigit(*q)) ++q;
  } else {
    return false;
  }
  if (q < end && *q == '.') {
    if (++q >= end || !isDigit(*q)) return false;
    while (q < end && isDigit(*q)) ++q;
  }
  if (q < end && (*q == 'e' || *q == 'E')) {
    ++q;
    if (q < end && (*q == '+' || *q == '-')) ++q;
    if (q >= end || !isDigit(*q)) return false;
    while (q < end && isDigit(*q)) ++q;
  }
  p = q;
  return true;
}

// p must not be past end, because the distance is compared as unsigned. The character after the
// word is left to the caller.
bool scanLiteral(const char*& p, const char* end, std::string_view word) {
  if (static_cast<std::size_t>(end - p) < word.size() || std::memcmp(p, word.data(), word.size()) != 0)
    return false;
  p += word.size();
  return true;
}

bool startsValue(char c) {
  return c == '{' || c == '[' || c == '"' || c == '-' || isDigit(c) || c == 't' || c == 'f' ||
         c == 'n';
}

// kKey covers a repeated key and also a value of another type standing where a key belongs; walk
// reports both with the same code.
enum class Fault { kNone, kJson, kLimits, kKey, kTrailing };

// Makes one forward pass over one text and stops at the first fault, so the order of the checks
// decides which fault is reported. The text and the limits are only referenced and must outlive
// the walker.
class Walker {
 public:
  Walker(std::string_view text, const Limits& limits)
      : p_(text.data()), end_(text.data() + text.size()), limits_(limits),
        budget_(limits.maxValues) {}

  Fault run() {
    if (Fault f = count(0); f != Fault::kNone) return f;
    if (Fault f = Value(0); f != Fault::kNone) return f;
    skipSpace();
    return p_ == end_ ? Fault::kNone : Fault::kTrailing;
  }

 private:
  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // Every value is counted before its first token is read, so a limit wins
  // over whatever stands at that position.
  Fault count(int depth) {
    // The root has depth 0, so with maxDepth 2 the text [[1]] passes and [[[1]]] does not. A
    // negative maxValues turns off the count but not the depth check. With maxValues 3, [1,2] uses
    // up the budget exactly: the array and its two items.
    if (depth > limits_.maxDepth) return Fault::kLimits;
    if (limits_.maxValues >= 0 && --budget_ < 0) return Fault::kLimits;
    return Fault::kNone;
  }

  // The caller has already counted this value. Any character without a case of its own goes to
  // scanNumber, which refuses everything but a minus sign or a digit.
  Fault Value(int depth) {
    skipSpace();
    if (p_ >= end_) return Fault::kJson;
    bool ok = false;
    switch (*p_) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': ok = scanString(p_, end_, nullptr); break;
      case 't': ok = scanLiteral(p_, end_, "true"); break;
      case 'f': ok = scanLiteral(p_, end_, "false"); break;
      case 'n': ok = scanLiteral(p_, end_, "null"); break;
      default: ok = scanNumber(p_, end_); break;
    }
    return ok ? Fault::kNone : Fault::kJson;
  }

  Fault array(int depth) {
    ++p_;
    for (bool first = true;; first = false) {
      skipSpace();
      if (p_ >= end_ || *p_ == '}') return Fault::kJson;
      if (*p_ == ']') {
        ++p_;
        return Fault::kNone;
      }
      // Anything but a closing bracket is counted as an item here, before the comma is checked, so
      // an exhausted budget is reported ahead of a missing comma. In [1,] the item is counted,
      // then Value fails on the bracket.
      if (Fault f = count(depth + 1); f != Fault::kNone) return f;
      if (!first) {
        if (*p_ != ',') return Fault::kJson;
        ++p_;
      }
      if (Fault f = Value(depth + 1); f != Fault::kNone) return f;
    }
  }

  Fault object(int depth) {
    ++p_;
    // Open objects share keys_ as a stack, and the entries from base up belong to this one.
    // Closing the object cuts the stack back, so the parent again sees just its own keys. Fault
    // exits skip this because the whole walk ends with them.
    const std::size_t base = keys_.size();
    std::unordered_set<std::string_view> many;  // only for large objects
    for (bool first = true;; first = false) {
      skipSpace();
      if (p_ >= end_ || *p_ == ']') return Fault::kJson;
      if (*p_ == '}') {
        ++p_;
        keys_.resize(base);
        return Fault::kNone;
      }
      if (!first) {
        if (*p_ != ',') return Fault::kJson;
        ++p_;
        skipSpace();
        if (p_ >= end_) return Fault::kJson;
      }
      // {1:2} is a key fault because a value starts there, while {"a":1,} is a plain syntax fault.
      if (*p_ != '"') return startsValue(*p_) ? Fault::kKey : Fault::kJson;
      const char* start = p_;
      if (!scanString(p_, end_, nullptr)) return Fault::kJson;
      // The key is tested before its value is counted, so a repeated key is reported even where
      // the budget would also run out.
      if (limits_.uniqueKeys && !addKey(start, base, many)) return Fault::kKey;
      if (Fault f = count(depth + 1); f != Fault::kNone) return f;
      skipSpace();
      if (p_ >= end_ || *p_ != ':') return Fault::kJson;
      ++p_;
      if (Fault f = Value(depth + 1); f != Fault::kNone) return f;
    }
  }

  // Keys are compared as decoded text; plain keys are viewed in place.
  bool addKey(const char* start, std::size_t base, std::unordered_set<std::string_view>& many) {
    // p_ already stands after the closing quote, so taking off 2 removes both quotes: "ab" spans
    // four characters and gives a length of 2.
    std::string_view key(start + 1, static_cast<std::size_t>(p_ - start - 2));
    if (key.find('\\') != std::string_view::npos) {
      // Decoded keys are never longer than their spelling, so one buffer of
      // the text's size never moves and the views stay valid.
      if (!reserved_) {
        decoded_.reserve(static_cast<std::size_t>(end_ - start));
        reserved_ = true;
      }
      const std::size_t at = decoded_.size();
      const char* q = start;
      scanString(q, end_, &decoded_);
      key = std::string_view(decoded_).substr(at);
    }
    // Small objects are searched linearly, which needs no hashing. The 32nd key copies all keys so
    // far into the set, and from the 33rd on the set alone decides.
    const std::size_t count = keys_.size() - base;
    if (count < 32) {
      for (std::size_t i = base; i < keys_.size(); ++i)
        if (keys_[i] == key) return false;
      keys_.push_back(key);
      if (count + 1 == 32) many.insert(keys_.begin() + static_cast<std::ptrdiff_t>(base), keys_.end());
      return true;
    }
    keys_.push_back(key);
    return many.insert(key).second;
  }

  const char* p_;
  const char* end_;
  const Limits& limits_;
  long budget_;
  // Views into the text or into decoded_, so neither may move while the walker runs.
  std::vector<std::string_view> keys_;
  std::string decoded_;
  bool reserved_ = false;
};

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Reverse of the alphabet: 'A' maps to 0 and '/' to 63, while every other byte, '=' included,
// stays -1.
constexpr std::array<std::int8_t, 256> kBase64Values = [] {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kBase64[i])] = static_cast<std::int8_t>(i);
  return t;
}();

// Length of the valid UTF-8 sequence of a non-ASCII lead byte at p, or 0:
// overlong forms, surrogates and values beyond U+10FFFF are invalid.
std::size_t sequenceLength(const unsigned char* p, const unsigned char* end) {
  const unsigned c = *p;
  std::size_t tail = 0;
  unsigned lo = 0x80, hi = 0xBF;  // range of the second byte
  // C0 and C1 could only begin overlong forms, so two-byte leads start at C2. The narrowed
  // second-byte ranges below do the same for longer forms: E0 needs A0 or more, and ED stops at 9F
  // because ED A0 80 would be the surrogate U+D800.
  if (c >= 0xC2 && c <= 0xDF) {
    tail = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    tail = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    tail = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // All continuation bytes must lie before end; this check comes before p[1] is read.
  if (static_cast<std::size_t>(end - p) <= tail) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (std::size_t i = 2; i <= tail; ++i)
    if ((p[i] & 0xC0) != 0x80) return 0;
  return tail + 1;
}

}  // namespace

bool validUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    if (end - p >= 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, p, 8);
      // The mask picks the top bit of each of the eight bytes, so zero means all are ASCII
      // whatever the byte order. memcpy allows the load from any alignment.
      if ((chunk & 0x8080808080808080ULL) == 0) {
        p += 8;
        continue;
      }
    }
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const std::size_t len = sequenceLength(p, end);
    if (len == 0) return false;
    p += len;
  }
  return true;
}

Status walk(std::string_view text, const Limits& limits) {
  // A maxBytes of 0 means no size bound. The size test comes first so that an oversized text costs
  // no scan, and UTF-8 is checked before the walk because scanString does not do it.
  if (limits.maxBytes != 0 && text.size() > limits.maxBytes) return rejected(kInvalidJson);
  if (!validUtf8(text)) return rejected(kInvalidJson);
  switch (Walker(text, limits).run()) {
    case Fault::kNone: return {};
    case Fault::kLimits: return rejected(kJsonLimits);
    case Fault::kKey: return rejected(kDuplicateKey);
    case Fault::kTrailing: return rejected(kTrailingJson);
    case Fault::kJson: break;
  }
  return rejected(kInvalidJson);
}

bool Reader::enter(char open) {
  skipSpace();
  if (p_ >= end_ || *p_ != open) return false;
  ++p_;
  return true;
}

// Moves to the next item of an array or object. It returns false both at the closing character and
// on a syntax error, so a loop over it must look at failed_ afterwards. After a comma it does not
// test for an item, so [1,] returns true once more and the read of the item then fails.
bool Reader::next(char close, bool first) {
  skipSpace();
  if (p_ < end_ && *p_ == close) {
    ++p_;
    return false;
  }
  if (p_ >= end_ || (!first && *p_ != ',')) {
    failed_ = true;
    return false;
  }
  if (!first) ++p_;
  return true;
}

bool Reader::readString(std::string& out) {
  out.clear();
  skipSpace();
  return p_ < end_ && *p_ == '"' && scanString(p_, end_, &out);
}

// key views the text itself, or keyScratch_ when the key contains escapes. The next escaped key
// overwrites that buffer, so use or copy the key before reading another.
bool Reader::readKey(std::string_view& key) {
  skipSpace();
  if (p_ >= end_ || *p_ != '"') return false;
  const char* start = p_;
  if (!scanString(p_, end_, nullptr)) return false;
  key = std::string_view(start + 1, static_cast<std::size_t>(p_ - start - 2));
  if (key.find('\\') != std::string_view::npos) {
    keyScratch_.clear();
    const char* q = start;
    scanString(q, end_, &keyScratch_);
    key = keyScratch_;
  }
  skipSpace();
  if (p_ >= end_ || *p_ != ':') return false;
  ++p_;
  return true;
}

// Hands back the spelling instead of a value, so the caller chooses how to convert it.
bool Reader::readNumber(std::string_view& text) {
  skipSpace();
  const char* start = p_;
  if (p_ >= end_ || !(*p_ == '-' || isDigit(*p_)) || !scanNumber(p_, end_)) return false;
  text = std::string_view(start, static_cast<std::size_t>(p_ - start));
  return true;
}

bool Reader::readBool(bool& out) {
  skipSpace();
  if (scanLiteral(p_, end_, "true")) {
    out = true;
    return true;
  }
  if (scanLiteral(p_, end_, "false")) {
    out = false;
    return true;
  }
  return false;
}

bool Reader::readNull() {
  skipSpace();
  return scanLiteral(p_, end_, "null");
}

// Moves past one value without storing it. The string, array and object cases work on p_ directly,
// so peek has to leave p_ on the character it returns.
bool Reader::skip() {
  switch (peek()) {
    case '"': return scanString(p_, end_, nullptr);
    case 't':
    case 'f': {
      bool b;
      return readBool(b);
    }
    case 'n': return readNull();
    case '[':
      ++p_;
      for (bool first = true; next(']', first); first = false)
        if (!skip()) return false;
      return !failed_;
    case '{': {
      ++p_;
      std::string_view key;
      for (bool first = true; next('}', first); first = false)
        if (!readKey(key) || !skip()) return false;
      return !failed_;
    }
    default: {
      std::string_view number;
      return readNumber(number);
    }
  }
}

// Builds the value in place, so out may be partly filled after a failure. Recursion goes as deep
// as the text nests; in parseValue the walk has already held that to maxDepth.
bool readValue(Reader& reader, Value& out) {
  switch (reader.peek()) {
    case '"': {
      std::string text;
      if (!reader.readString(text)) return false;
      out = std::move(text);
      return true;
    }
    case 't':
    case 'f': {
      bool b = false;
      if (!reader.readBool(b)) return false;
      out = b;
      return true;
    }
    case 'n':
      out = nullptr;
      return reader.readNull();
    case '[': {
      reader.enter('[');
      out = Value::array();
      auto& list = out.get_ref<Value::array_t&>();
      for (bool first = true; reader.next(']', first); first = false) {
        list.emplace_back();
        if (!readValue(reader, list.back())) return false;
      }
      return !reader.failed();
    }
    case '{': {
      reader.enter('{');
      out = Value::object();
      auto& table = out.get_ref<Value::object_t&>();
      std::string_view key;
      for (bool first = true; reader.next('}', first); first = false) {
        if (!reader.readKey(key)) return false;
        // The key is copied into the table before the recursive read, which may overwrite the
        // reader's key buffer.
        Value& slot = table[std::string(key)];  // a repeated key keeps its last value
        if (!readValue(reader, slot)) return false;
      }
      return !reader.failed();
    }
    default: {
      std::string_view number;
      double v = 0;
      // Every number becomes a double, so 1 and 1.0 read alike, and 9007199254740993 becomes
      // 9007199254740992.
      if (!reader.readNumber(number) || !parseFloat(number, v)) return false;
      out = v;
      return true;
    }
  }
}

Result<Value> parseValue(std::string_view text, const Limits& limits) {
  if (auto walked = walk(text, limits); !walked) return std::unexpected(walked.error());
  Reader reader(text);
  Value value;
  // The walk has already accepted the grammar but not the size of numbers, so 1e400 passes there
  // and fails here, as a schema error instead of a JSON one.
  if (!readValue(reader, value) || !reader.atEnd()) return rejected(kInvalidSchema);
  return value;
}

bool parseFloat(std::string_view number, double& out) {
#if !defined(_LIBCPP_VERSION)
  const char* last = number.data() + number.size();
  const auto r = std::from_chars(number.data(), last, out);
  if (r.ec == std::errc() && r.ptr == last) return true;
  // Only an out-of-range result goes on to strtod; other failures, and text left over after the
  // number, are final.
  if (r.ec != std::errc::result_out_of_range) return false;
#endif
  // libc++ has no floating from_chars, and from_chars reports underflow and
  // overflow alike; strtod (correctly rounded on every target here) tells
  // them apart. JSON number text never depends on the locale's decimal point
  // because the program never changes the "C" locale.
  std::string copy(number);
  char* stop = nullptr;
  errno = 0;
  const double v = std::strtod(copy.c_str(), &stop);
  // Infinity marks overflow, so 1e400 is refused. errno is not consulted, because it may also be
  // set for underflow, and 1e-400 is accepted as 0.
  if (stop != copy.c_str() + copy.size() || std::isinf(v)) return false;
  out = v;
  return true;
}

void appendString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  // run marks the first byte not yet copied. Each special character first flushes the bytes before
  // it and then moves run past itself.
  const auto* run = p;
  auto flush = [&](const unsigned char* upto) {
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(upto - run));
  };
  while (p < end) {
    const unsigned c = *p;
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++p;
        continue;
      }
      flush(p);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
      }
      run = ++p;
      continue;
    }
    const std::size_t len = sequenceLength(p, end);
    if (len == 0) {
      // Every byte that starts no valid sequence becomes one U+FFFD.
      flush(p);
      out += "\xEF\xBF\xBD";
      run = ++p;
      continue;
    }
    // These are U+2028 and U+2029, which JavaScript treats as line terminators, so they are
    // written as escapes.
    if (len == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      flush(p);
      out += p[2] == 0xA8 ? "\\u2028" : "\\u2029";
      p += 3;
      run = p;
      continue;
    }
    p += len;
  }
  flush(p);
  out.push_back('"');
}

// Shortest digits that read back to the same float, in the form JavaScript's
// number-to-string conversion uses and Go's encoding/json copies: plain
// decimal for magnitudes from 1e-6 up to (not including) 1e21, which are
// exactly that conversion's cut-offs; outside them the exponent form of the
// same convention, mantissa digits, "e", an explicit sign and the exponent
// without leading zeros (1e+21, 1e-7, 5e-324, 1.2345678901234568e+23).
bool appendFloat(std::string& out, double value) {
  // JSON has no spelling for NaN or infinity; nothing has been appended when this fails.
  if (!std::isfinite(value)) return false;
  if (value == 0) {
    out += std::signbit(value) ? "-0" : "0";
    return true;
  }
  char buf[64];
  // Without a precision argument to_chars gives the shortest digits that read back exactly, for
  // example 1.5e+03 for 1500.
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  const bool negative = mantissa.front() == '-';
  if (negative) mantissa.remove_prefix(1);
  int exponent = 0;
  // from_chars accepts a minus sign but no plus, so only a plus is skipped: e+21 parses from the
  // 2, and e-07 from the minus, giving -7.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);

  const double magnitude = std::fabs(value);
  if (magnitude < 1e-6 || magnitude >= 1e21) {
    if (negative) out.push_back('-');
    out += mantissa;
    out += exponent < 0 ? "e-" : "e+";
    appendInt(out, exponent < 0 ? -exponent : exponent);
    return true;
  }
  // The same digits written without an exponent (to_chars' own fixed form
  // would spell out a large float's exact binary value instead).
  std::string digits;
  digits.reserve(mantissa.size());
  for (char c : mantissa)
    if (c != '.') digits.push_back(c);
  // Three layouts follow. 1500 has digits 15 and point 4, so two zeros are added; 0.00123 has
  // digits 123 and point -2, giving "0.", two zeros and the digits; 12.5 has digits 125 and point
  // 2, so the dot goes inside.
  const int point = exponent + 1;  // digits before the decimal point
  const int count = static_cast<int>(digits.size());
  if (negative) out.push_back('-');
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
  return true;
}

void appendInt(std::string& out, std::int64_t value) {
  // The longest 64-bit value takes 20 characters, so to_chars cannot run out of room and its error
  // code needs no check.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void appendUint(std::string& out, std::uint64_t value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

// Returns false for a non-finite number or a kind without JSON text, at any depth. What was
// appended up to then stays in out, so the caller must discard it.
bool appendValue(std::string& out, const Value& value) {
  switch (value.type()) {
    case Value::value_t::null: out += "null"; return true;
    case Value::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return true;
    case Value::value_t::number_integer:
      // Stored integers are written by way of double, as numbers read by readValue are, so the
      // integer 1 and the float 1.0 both give "1".
      return appendFloat(out, static_cast<double>(value.get<std::int64_t>()));
    case Value::value_t::number_unsigned:
      return appendFloat(out, static_cast<double>(value.get<std::uint64_t>()));
    case Value::value_t::number_float: return appendFloat(out, value.get<double>());
    case Value::value_t::string:
      appendString(out, value.get_ref<const std::string&>());
      return true;
    case Value::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : value.get_ref<const Value::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        if (!appendValue(out, item)) return false;
      }
      out.push_back(']');
      return true;
    }
    case Value::value_t::object: {
      // std::map orders std::string keys as unsigned bytes.
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : value.get_ref<const Value::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        appendString(out, key);
        out.push_back(':');
        if (!appendValue(out, item)) return false;
      }
      out.push_back('}');
      return true;
    }
    case Value::value_t::binary:
    case Value::value_t::discarded: break;
  }
  return false;
}

std::string encodeBase64(std::string_view bytes) {
  std::string out;
  // Each started group of three bytes takes four characters: 4 bytes give 6 / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = p[i] << 16 | p[i + 1] << 8 | p[i + 2];
    out += {kBase64[v >> 18], kBase64[v >> 12 & 63], kBase64[v >> 6 & 63], kBase64[v & 63]};
  }
  if (const std::size_t rest = bytes.size() - i; rest == 1) {
    // The missing bytes count as zero bits: "M" is 4D, giving the indexes 19 and 16 and so "TQ==".
    const std::uint32_t v = p[i] << 16;
    out += {kBase64[v >> 18], kBase64[v >> 12 & 63], '=', '='};
  } else if (rest == 2) {
    const std::uint32_t v = p[i] << 16 | p[i + 1] << 8;
    out += {kBase64[v >> 18], kBase64[v >> 12 & 63], kBase64[v >> 6 & 63], '='};
  }
  return out;
}

// text must not view out, which is cleared first. Empty text decodes to empty bytes, and on
// failure out may hold part of the result.
bool decodeBase64(std::string_view text, std::string& out, bool skipNewlines) {
  out.clear();
  std::string filtered;
  if (skipNewlines && text.find_first_of("\r\n") != std::string_view::npos) {
    filtered.reserve(text.size());
    for (char ch : text)
      if (ch != '\r' && ch != '\n') filtered.push_back(ch);
    // text now views the local copy, so the length test below counts no line breaks.
    text = filtered;
  }
  if (text.size() % 4 != 0) return false;
  // At most two '=' count as padding; a third, or one further forward, meets -1 in the table and
  // is refused.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t w = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const bool padding = i + k >= text.size() - pad;
      const int v = padding ? 0 : kBase64Values[p[i + k]];
      if (v < 0) return false;
      w = w << 6 | static_cast<std::uint32_t>(v);
    }
    out += {static_cast<char>(w >> 16), static_cast<char>(w >> 8 & 255), static_cast<char>(w & 255)};
  }
  if (pad > 0) {
    // The bits beyond the last kept byte must be zero (canonical form).
    const auto tail = static_cast<unsigned char>(out[out.size() - pad]);
    // "TQ==" decodes to 4D 00 00 and keeps 4D, but "TR==" gives 4D 10 00 and is refused, so each
    // byte string has just one accepted spelling apart from line breaks.
    if (tail != 0 || (pad == 2 && out[out.size() - 1] != 0)) return false;
    out.resize(out.size() - pad);
  }
  return true;
}

}  // namespace velkoran::json
