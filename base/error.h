// Errors are values: every operation that can fail returns Result<T>.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace wendrel {

// What a caller may need to tell apart; most errors are just Other.
enum class ErrorKind {
  Other,
  NotFound,
  Conflict,
  Invalid,
  Unavailable,
  Cancelled,
  Unauthenticated,
  PermissionDenied,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other)
      : message_(std::move(message)), kind_(kind) {}

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }

  // "prefix: cause", keeping the cause's kind.
  Error Wrap(std::string_view prefix) const& {
    return Error(std::string(prefix) + ": " + message_, kind_);
  }
  Error Wrap(std::string_view prefix) && {
    message_.insert(0, std::string(prefix) + ": ");
    return std::move(*this);
  }

  bool Is(ErrorKind k) const { return kind_ == k; }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::Other;
};

template <class T>
using Result = std::expected<T, Error>;

// Status for operations with no value.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::Other) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

inline Status Ok() { return {}; }

}  // namespace wendrel

// Return the error of an expression that yields a Result or Status, wrapped
// with an optional prefix: WTRY(store.Put(...)); WTRY_WRAP(x, "put host");
#define WTRY(expr)                                                        \
  do {                                                                    \
    auto&& wtry_r_ = (expr);                                              \
    if (!wtry_r_) return ::std::unexpected<::wendrel::Error>(std::move(wtry_r_).error()); \
  } while (0)

#define WTRY_WRAP(expr, prefix)                                           \
  do {                                                                    \
    auto&& wtry_r_ = (expr);                                              \
    if (!wtry_r_)                                                         \
      return ::std::unexpected<::wendrel::Error>(std::move(wtry_r_).error().Wrap(prefix)); \
  } while (0)

// Assign the value of a Result to a new variable or return its error:
// WASSIGN(auto host, store.GetHost(ctx, name));
#define WCONCAT_(a, b) a##b
#define WCONCAT(a, b) WCONCAT_(a, b)
#define WASSIGN_IMPL_(tmp, decl, expr)                                    \
  auto tmp = (expr);                                                      \
  if (!tmp) return ::std::unexpected<::wendrel::Error>(std::move(tmp).error()); \
  decl = std::move(*tmp)
#define WASSIGN(decl, expr) WASSIGN_IMPL_(WCONCAT(wassign_r_, __LINE__), decl, expr)
