/*
 * Builds errors as shared records of a message and an optional cause, so that a chain can be
 * searched for a given error.
 */
#include "util/error.h"

#include <cstring>

namespace lodestash::util {

Error Error::New(std::string message) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  return Error(std::move(impl));
}

Error Error::Wrap(const Error& cause, std::string_view context) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::string(context) + ": " + cause.Message();
  impl->cause = std::make_shared<const Error>(cause);
  return Error(std::move(impl));
}

Error Error::WithCause(std::string message, const Error& cause) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  impl->cause = std::make_shared<const Error>(cause);
  return Error(std::move(impl));
}

// Compares record identity, not text: two New calls with the same message do not match each other,
// while a wrapped error still matches its cause through the chain.
bool Error::Is(const Error& target) const {
  for (const Error* e = this; e; e = e->Cause()) {
    if (e->impl_ == target.impl_) return true;
  }
  return false;
}

Error ErrnoError(int code) { return Error::Typed(ErrnoCode{code}, std::strerror(code)); }

Error SysError(std::string_view context, int code) { return Error::Wrap(ErrnoError(code), context); }

}  // namespace lodestash::util
