// Errors are values: one text, and a kind where a caller must tell failures apart.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace velkoran {

enum class ErrorKind {
  kFailure,   // any failure the caller only reports
  kNotFound,  // the file system's "does not exist"
  kExists,    // the file system's "already exists"
  kRejected,  // an authority-library refusal; the text is the code
  kService,   // a refusal by the service; `status` holds the HTTP status
};

struct Error {
  ErrorKind kind = ErrorKind::kFailure;
  std::string text;
  int status = 0;

  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected(Error{ErrorKind::kFailure, std::move(text)});
}

inline std::unexpected<Error> fail(ErrorKind kind, std::string text) {
  return std::unexpected(Error{kind, std::move(text)});
}

// For texts kept as views (codes and messages in constants); a second overload
// of fail would make every literal ambiguous.
inline std::unexpected<Error> failWith(std::string_view text) { return fail(std::string(text)); }

}  // namespace velkoran
