#pragma once

#include <expected>
#include <string>
#include <utility>

namespace velmora {

// usage exits 2, failure exits 1.
enum class ErrorKind { usage, failure };

struct Error {
  ErrorKind kind = ErrorKind::failure;
  std::string message;

  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

// A failure (exit status 1) carrying `message`.
inline std::unexpected<Error> failure(std::string message) {
  return std::unexpected(Error{ErrorKind::failure, std::move(message)});
}

// A usage error (exit status 2) carrying `message`.
inline std::unexpected<Error> usage_error(std::string message) {
  return std::unexpected(Error{ErrorKind::usage, std::move(message)});
}

}  // namespace velmora
