/*
 * Searches an error's cause chain for a code or HTTP status, and builds errors from errno values.
 */
#include "base/error.h"

#include <cctype>
#include <cstring>

namespace zavik {

std::error_code Error::code() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->code_) return e->code_;
  }
  return {};
}

int Error::HttpStatus() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->http_status_ != 0) return e->http_status_;
  }
  return 0;
}

Error Error::Wrapped(std::string context) const {
  // The outer error gets no code or status of its own, so lookups pass through it to the cause.
  Error outer(context + ": " + message_);
  outer.cause_ = std::make_shared<const Error>(*this);
  return outer;
}

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // tolower is undefined for negative values, hence the cast to unsigned char.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error ErrnoError(int err, std::string_view context) {
  std::string text = ErrnoText(err);
  if (!context.empty()) text = std::string(context) + ": " + text;
  // The generic category lets the code compare equal to std::errc conditions.
  return Error(std::move(text), std::error_code(err, std::generic_category()));
}

}  // namespace zavik
