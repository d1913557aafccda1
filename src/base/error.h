// Error values shared by every package.
//
// A failure is an Error: a message, an optional errno-style code, an optional
// HTTP status (set for answers of a remote server) and an optional cause.
// Wrap adds context on the way up ("load config %s: <cause>") and keeps the
// cause, so callers can still ask IsNotFound() or HttpStatus() of the chain.
// Nothing throws across a package boundary: operations return Result<T>.
#pragma once

#include <cerrno>
#include <expected>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace zavik {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, std::error_code code = {}, int http_status = 0)
      : message_(std::move(message)), code_(code), http_status_(http_status) {}

  // The whole text, context first: "ctx: ctx: root".
  const std::string& message() const { return message_; }

  // The first code found along the cause chain; empty when none has one.
  std::error_code code() const;
  // The first HTTP status found along the cause chain; 0 when none.
  int HttpStatus() const;
  // True when the chain holds the "no such file or directory" code.
  bool IsNotFound() const { return Is(std::errc::no_such_file_or_directory); }
  bool Is(std::errc e) const { return code() == std::make_error_condition(e); }

  const Error* cause() const { return cause_.get(); }

  // This error's text prefixed by context, with this error as the cause.
  Error Wrapped(std::string context) const;

 private:
  std::string message_;
  std::error_code code_;
  int http_status_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;

using Unexpected = std::unexpected<Error>;

template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
Unexpected Fail(fmt::format_string<Args...> format, Args&&... args) {
  return Unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}

// Prefixes the error's text with the formatted context and a colon.
template <class... Args>
Error Wrap(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  return cause.Wrapped(fmt::format(format, std::forward<Args>(args)...));
}

// An error for a failed system call: "context: no such file or directory",
// carrying the errno as its code. The text is the C library's description
// with its first letter in lower case.
Error ErrnoError(int err, std::string_view context);

// The C library's description of err, first letter in lower case.
std::string ErrnoText(int err);

}  // namespace zavik
