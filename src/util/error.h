// Error values and Result<T>: every fallible operation returns one of these
// instead of throwing across a module boundary.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <variant>

namespace lodestash::util {

// An Error is a shared, immutable message with an optional cause. Wrapping adds
// context in front of the cause's message ("read config: " + cause). Errors
// that callers must tell apart are sentinels, compared by identity through the
// whole cause chain with Is(); errors that carry data hold a typed payload that
// As<T>() recovers from anywhere in the chain.
class Error {
 public:
  // A plain error with the given message. A sentinel is one such value declared
  // once (`inline const Error ErrX = Error::New("...")`) and returned as is.
  static Error New(std::string message);

  // A typed error: the payload is recoverable with As<T>(); message is its text.
  template <class T>
  static Error Typed(T payload, std::string message) {
    auto impl = std::make_shared<Impl>();
    impl->message = std::move(message);
    impl->payload = std::make_shared<T>(std::move(payload));
    impl->payloadType = std::type_index(typeid(T));
    return Error(std::move(impl));
  }

  // "context: cause", keeping the cause for Is() and As().
  static Error Wrap(const Error& cause, std::string_view context);

  // A new message that keeps `cause` in the chain without repeating its text
  // (for messages that embed the cause elsewhere than at the end).
  static Error WithCause(std::string message, const Error& cause);

  const std::string& Message() const { return impl_->message; }
  const Error* Cause() const { return impl_->cause.get(); }

  // True when `target` is this error or any error in its cause chain.
  bool Is(const Error& target) const;

  // The first payload of type T in the chain, or null.
  template <class T>
  const T* As() const {
    for (const Error* e = this; e; e = e->Cause()) {
      if (e->impl_->payload && e->impl_->payloadType == std::type_index(typeid(T))) {
        return static_cast<const T*>(e->impl_->payload.get());
      }
    }
    return nullptr;
  }

 private:
  struct Impl {
    std::string message;
    std::shared_ptr<const Error> cause;
    std::shared_ptr<void> payload;
    std::type_index payloadType = std::type_index(typeid(void));
  };
  std::shared_ptr<const Impl> impl_;
  explicit Error(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  Error() = default;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

// Formats a message with fmt ("{}" placeholders) into a new Error.
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

// Wraps `cause` with a formatted context: Wrapf(err, "read {}", name).
template <class... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(cause, fmt::format(f, std::forward<Args>(args)...));
}

// The payload of errors made from a system error number.
struct ErrnoCode {
  int code;
};
// An error from a system error number, with the system's text.
Error ErrnoError(int code);
// True when the chain holds a system error with that number (ENOENT, ...).
inline bool IsErrno(const Error& err, int code) {
  const ErrnoCode* c = err.As<ErrnoCode>();
  return c && c->code == code;
}
// "context: <strerror>" for a failed system call.
Error SysError(std::string_view context, int code);

// Result<T>: a value or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}          // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}      // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Result<void>: success or an Error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)) {}  // NOLINT
  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *err_; }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;
inline Status Ok() { return {}; }

}  // namespace lodestash::util

template <>
struct fmt::formatter<lodestash::util::Error> : fmt::formatter<std::string_view> {
  auto format(const lodestash::util::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};

// Propagates an error from a Result-returning expression:
//   LS_TRY(auto x, ReadThing());   or   LS_TRY_STATUS(DoThing());
#define LS_CONCAT_INNER(a, b) a##b
#define LS_CONCAT(a, b) LS_CONCAT_INNER(a, b)
#define LS_TRY(decl, expr)                                         \
  auto LS_CONCAT(_ls_r_, __LINE__) = (expr);                       \
  if (!LS_CONCAT(_ls_r_, __LINE__)) return LS_CONCAT(_ls_r_, __LINE__).error(); \
  decl = std::move(LS_CONCAT(_ls_r_, __LINE__)).value()
#define LS_TRY_STATUS(expr)                                        \
  do {                                                             \
    auto _ls_s = (expr);                                           \
    if (!_ls_s) return _ls_s.error();                              \
  } while (0)
