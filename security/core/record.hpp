// Records declared once, read and written from that one declaration.
//
// A record lists its fields in a static member function:
//
//   struct Job {
//     std::string id;
//     std::int64_t started = 0;
//     std::optional<std::vector<std::string>> steps;  // absent: null
//     std::string error;
//     static constexpr auto Fields() {
//       return json::fields(json::field("id", &Job::id),
//                           json::field("started", &Job::started),
//                           json::field("steps", &Job::steps),
//                           json::field("error", &Job::error, json::kOmitEmpty));
//     }
//   };
//
// and then:
//   json::Strict(text, job)    untrusted text: every limit, unknown keys refused
//   json::Lenient(text, job)   the program's own records: unknown keys ignored,
//                              missing keys leave fields as they are
//   json::Canonical(job)       the canonical text: fields in declared order
//
// Field types: bool, integers (the width is checked), double, std::string,
// Bytes (base64 text), Value (free-form), std::vector<T> (list),
// std::map<std::string, T> (table, keys in byte order), std::optional<T>
// (absent: written as null), and records. A list or table that must tell
// "absent" (null) from "empty" is held in std::optional; a plain vector or
// map accepts null as empty and writes [] or {}.
//
// Omitted when empty: false, 0, "", an empty list or table, an absent
// optional, a null Value. A record field is never empty.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "security/core/json_text.hpp"

namespace velkoran::json {

// A byte list; it travels as standard base64 text.
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

enum class Empty { kWrite, kOmit };
inline constexpr Empty kOmitEmpty = Empty::kOmit;

template <class Owner, class Member>
struct Field {
  using Type = Member;
  std::string_view key;
  Member Owner::*member;
  Empty empty;
};

template <class Owner, class Member>
constexpr Field<Owner, Member> field(std::string_view key, Member Owner::*member,
                                     Empty empty = Empty::kWrite) {
  return {key, member, empty};
}

template <class... F>
constexpr std::tuple<F...> fields(F... f) {
  return {f...};
}

template <class T>
concept Record = std::is_class_v<T> && requires { T::fields(); };

namespace detail {

template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsList : std::false_type {};
template <class T, class A> struct IsList<std::vector<T, A>> : std::true_type {};
template <class T> struct IsTable : std::false_type {};
template <class T, class A>
struct IsTable<std::map<std::string, T, std::less<std::string>, A>> : std::true_type {};
template <class T, class A>
struct IsTable<std::map<std::string, T, std::less<>, A>> : std::true_type {};

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

// Lists and tables may stand as null (for an optional one, through it).
template <class T>
constexpr bool nullAllowed() {
  if constexpr (IsOptional<T>::value) return nullAllowed<typename T::value_type>();
  else return IsList<T>::value || IsTable<T>::value || std::same_as<T, Bytes>;
}

enum class Mode { kStrict, kLenient };

template <class T>
bool read(Reader& r, T& out, Mode mode);

template <Record T>
bool readRecord(Reader& r, T& out, Mode mode) {
  if (!r.enter('{')) return false;
  std::string_view key;
  for (bool first = true; r.next('}', first); first = false) {
    if (!r.readKey(key)) return false;
    bool known = false;
    bool good = true;
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& fd) {
            if (known || fd.key != key) return;
            known = true;
            good = read(r, out.*(fd.member), mode);
          };
          (one(f), ...);
        },
        T::fields());
    if (!good) return false;
    if (!known && (mode == Mode::kStrict || !r.skip())) return false;
  }
  return !r.failed();
}

template <class T>
bool read(Reader& r, T& out, Mode mode) {
  if constexpr (std::same_as<T, Value>) {
    // A free-form value may not itself be null; inside it anything goes.
    if (r.peek() == 'n' && mode == Mode::kStrict) return false;
    return readValue(r, out);
  } else {
    if (r.peek() == 'n') {
      if (!r.readNull()) return false;
      if constexpr (IsOptional<T>::value) {
        if (mode == Mode::kStrict && !nullAllowed<T>()) return false;
        out.reset();
        return true;
      } else if constexpr (nullAllowed<T>()) {
        out = T{};
        return true;
      } else {
        // The program's own records: null leaves the field as it was.
        return mode == Mode::kLenient;
      }
    }
    if constexpr (IsOptional<T>::value) {
      if (!out) out.emplace();
      return read(r, *out, mode);
    } else if constexpr (std::same_as<T, bool>) {
      return r.readBool(out);
    } else if constexpr (Integer<T>) {
      std::string_view text;
      if (!r.readNumber(text)) return false;
      const auto res = std::from_chars(text.data(), text.data() + text.size(), out);
      return res.ec == std::errc() && res.ptr == text.data() + text.size();
    } else if constexpr (std::same_as<T, double>) {
      std::string_view text;
      return r.readNumber(text) && parseFloat(text, out);
    } else if constexpr (std::same_as<T, std::string>) {
      return r.readString(out);
    } else if constexpr (std::same_as<T, Bytes>) {
      std::string text;
      return r.readString(text) && decodeBase64(text, out.data);
    } else if constexpr (IsList<T>::value) {
      if (!r.enter('[')) return false;
      out.clear();
      for (bool first = true; r.next(']', first); first = false) {
        out.emplace_back();
        if (!read(r, out.back(), mode)) return false;
      }
      return !r.failed();
    } else if constexpr (IsTable<T>::value) {
      if (!r.enter('{')) return false;
      out.clear();
      std::string_view key;
      for (bool first = true; r.next('}', first); first = false) {
        if (!r.readKey(key)) return false;
        auto& slot = out[std::string(key)];
        slot = typename T::mapped_type{};
        if (!read(r, slot, mode)) return false;
      }
      return !r.failed();
    } else {
      static_assert(Record<T>, "field type has no JSON form");
      return readRecord(r, out, mode);
    }
  }
}

template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::same_as<T, Value>) return v.is_null();
  else if constexpr (IsOptional<T>::value) return !v.has_value();
  else if constexpr (std::same_as<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == 0;
  else if constexpr (std::same_as<T, Bytes>) return v.data.empty();
  else if constexpr (Record<T>) return false;
  else return v.empty();
}

template <class T>
bool write(std::string& out, const T& v) {
  if constexpr (std::same_as<T, Value>) {
    return appendValue(out, v);
  } else if constexpr (IsOptional<T>::value) {
    if (!v) {
      out += "null";
      return true;
    }
    return write(out, *v);
  } else if constexpr (std::same_as<T, bool>) {
    out += v ? "true" : "false";
    return true;
  } else if constexpr (Integer<T> && std::is_signed_v<T>) {
    appendInt(out, v);
    return true;
  } else if constexpr (Integer<T>) {
    appendUint(out, v);
    return true;
  } else if constexpr (std::same_as<T, double>) {
    return appendFloat(out, v);
  } else if constexpr (std::same_as<T, std::string>) {
    appendString(out, v);
    return true;
  } else if constexpr (std::same_as<T, Bytes>) {
    out.push_back('"');
    out += encodeBase64(v.data);
    out.push_back('"');
    return true;
  } else if constexpr (IsList<T>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& item : v) {
      if (!first) out.push_back(',');
      first = false;
      if (!write(out, item)) return false;
    }
    out.push_back(']');
    return true;
  } else if constexpr (IsTable<T>::value) {
    out.push_back('{');  // std::map keeps std::string keys in unsigned byte order
    bool first = true;
    for (const auto& [key, item] : v) {
      if (!first) out.push_back(',');
      first = false;
      appendString(out, key);
      out.push_back(':');
      if (!write(out, item)) return false;
    }
    out.push_back('}');
    return true;
  } else {
    static_assert(Record<T>, "field type has no JSON form");
    out.push_back('{');
    bool first = true;
    bool good = true;
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& fd) {
            const auto& member = v.*(fd.member);
            if (!good || (fd.empty == Empty::kOmit && isEmpty(member))) return;
            if (!first) out.push_back(',');
            first = false;
            appendString(out, fd.key);
            out.push_back(':');
            good = write(out, member);
          };
          (one(f), ...);
        },
        T::fields());
    out.push_back('}');
    return good;
  }
}

template <class T>
bool exact(const Value& v) {
  if constexpr (IsOptional<T>::value) {
    return exact<typename T::value_type>(v);
  } else {
    if (v.is_null()) return nullAllowed<T>();
    if constexpr (Record<T>) {
      if (!v.is_object()) return false;
      for (const auto& [key, item] : v.items()) {
        bool known = false;
        bool good = false;
        std::apply(
            [&](const auto&... f) {
              auto one = [&](const auto& fd) {
                if (known || fd.key != key) return;
                known = true;
                good = exact<typename std::remove_cvref_t<decltype(fd)>::Type>(item);
              };
              (one(f), ...);
            },
            T::fields());
        if (!known || !good) return false;
      }
      return true;
    } else if constexpr (std::same_as<T, Bytes>) {
      return v.is_string();
    } else if constexpr (IsList<T>::value) {
      if (!v.is_array()) return false;
      for (const auto& item : v)
        if (!exact<typename T::value_type>(item)) return false;
      return true;
    } else if constexpr (IsTable<T>::value) {
      if (!v.is_object()) return false;
      for (const auto& item : v)
        if (!exact<typename T::mapped_type>(item)) return false;
      return true;
    } else {
      return true;  // scalars and free-form values: the typed decode checks them
    }
  }
}

template <class T>
Value describe() {
  if constexpr (std::same_as<T, Value>) return "value";
  else if constexpr (IsOptional<T>::value)
    return {{"nullable", describe<typename T::value_type>()}};
  else if constexpr (std::same_as<T, bool>) return "bool";
  else if constexpr (Integer<T>)
    return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  else if constexpr (std::same_as<T, double>) return "float64";
  else if constexpr (std::same_as<T, std::string>) return "string";
  else if constexpr (std::same_as<T, Bytes>) return "bytes";
  else if constexpr (IsList<T>::value) return {{"list", describe<typename T::value_type>()}};
  else if constexpr (IsTable<T>::value) return {{"table", describe<typename T::mapped_type>()}};
  else {
    Value list = Value::array();
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& fd) {
            list.push_back({{"key", std::string(fd.key)},
                            {"type", describe<typename std::remove_cvref_t<decltype(fd)>::Type>()},
                            {"omit_empty", fd.empty == Empty::kOmit}});
          };
          (one(f), ...);
        },
        T::fields());
    return {{"record", std::move(list)}};
  }
}

template <class T>
Status decode(std::string_view text, T& target, const Limits& limits, Mode mode) {
  if (auto walked = walk(text, limits); !walked) return walked;
  Reader reader(text);
  if (!read(reader, target, mode) || !reader.atEnd()) return rejected(kInvalidSchema);
  return {};
}

}  // namespace detail

// Accepts untrusted text only if it passes the walk and fits the target
// exactly: no key the target does not declare at any level, null only for
// lists and tables, every value of its field's type and width. The target may
// be partly filled on failure; callers discard it then.
//
// The exact-fields check runs inside the typed decode rather than over a
// separate generic value: both refuse with "invalid_schema", so one pass over
// the text gives the same answers as two.
template <class T>
Status strict(std::string_view text, T& target) {
  return detail::decode(text, target, kStrictLimits, detail::Mode::kStrict);
}

// The program's own sealed records: keys the record does not know are
// ignored, keys missing from the text leave fields as they were, null leaves
// a scalar or record field as it was, a value of the wrong JSON type fails.
template <class T>
Status lenient(std::string_view text, T& target) {
  return detail::decode(text, target, kLenientLimits, detail::Mode::kLenient);
}

// Whether a generic value fits the type: every object key declared by its
// record, null only for lists and tables. Scalars are not looked at.
template <class T>
bool exactFields(const Value& value) {
  return detail::exact<T>(value);
}

// The canonical text; fails only for a float that is not finite or a
// generic value that holds no JSON (binary, discarded).
template <class T>
Result<std::string> canonical(const T& value) {
  std::string out;
  if (!detail::write(out, value)) return fail("value has no canonical JSON text");
  return out;
}

// The declared shape of a type as a generic value (for cross-checking with
// other implementations): "string", "int64", {"list": ...},
// {"record": [{"key", "type", "omit_empty"}...]}.
template <class T>
Value describe() {
  return detail::describe<T>();
}

}  // namespace velkoran::json
