#include "win7-client/identity/account_view.hpp"

#include <climits>
#include <cmath>
#include <tuple>

namespace velkoran::identity {
namespace {

long long integerOf(const json::Value& value) {
  if (!value.is_number()) return 0;
  if (value.is_number_unsigned())
    return value.get<unsigned long long>() > static_cast<unsigned long long>(LLONG_MAX)
               ? 0
               : static_cast<long long>(value.get<unsigned long long>());
  if (value.is_number_integer()) return value.get<long long>();
  const double d = value.get<double>();
  // Beyond the range of an integer there is no integer part to take.
  if (!std::isfinite(d) || d < -0x1p63 || d >= 0x1p63) return 0;
  return static_cast<long long>(std::trunc(d));
}

void readAs(const json::Value& value, std::string& out) {
  out = value.is_string() ? value.get<std::string>() : std::string();
}

void readAs(const json::Value& value, bool& out) {
  out = value.is_boolean() && value.get<bool>();
}

void readAs(const json::Value& value, long long& out) {
  out = integerOf(value);
}

template <json::Record T>
void readAs(const json::Value& value, T& out);

template <json::Record T>
void readAs(const json::Value& value, std::vector<T>& out) {
  out.clear();
  if (!value.is_array()) return;
  for (const json::Value& item : value)
    if (item.is_object()) readAs(item, out.emplace_back());
}

template <json::Record T>
void readAs(const json::Value& value, T& out) {
  out = T{};
  if (!value.is_object()) return;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          if (const auto it = value.find(fd.key); it != value.end()) readAs(*it, out.*(fd.member));
        };
        (one(f), ...);
      },
      T::fields());
}

}  // namespace

AccountView readAccountView(const json::Value& view) {
  AccountView out;
  readAs(view, out);
  return out;
}

long long integerPart(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return 0;
  const auto it = object.find(key);
  return it == object.end() ? 0 : integerOf(*it);
}

}  // namespace velkoran::identity
