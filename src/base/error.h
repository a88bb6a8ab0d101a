// Error values. Every fallible operation returns Result<T>; the message text
// is built up as the error travels outwards, each step prefixing what it
// knows ("lock //a:b: open /p/lock: permission denied"). Only the command
// line turns an Error into output and an exit status.
#pragma once

#include <fmt/core.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace yot {

enum class ErrorCode {
  kOther,
  kNotFound,  // a file or entry does not exist
  kExists,    // a file or entry exists already
  kInvalid,   // malformed input
  kTooLarge,  // input over a size bound
};

class Error {
 public:
  explicit Error(std::string message, ErrorCode code = ErrorCode::kOther, int sys_errno = 0)
      : message_(std::move(message)), code_(code), sys_errno_(sys_errno) {}

  const std::string& message() const { return message_; }
  ErrorCode code() const { return code_; }
  // The errno behind an operating-system error, or 0.
  int sys_errno() const { return sys_errno_; }
  bool is_not_found() const { return code_ == ErrorCode::kNotFound; }

 private:
  std::string message_;
  ErrorCode code_;
  int sys_errno_;
};

// Result<T> is std::expected<T, Error> that must not be dropped and that can
// be built straight from an Error.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result(Error e) : Base(std::unexpect, std::move(e)) {}  // NOLINT(google-explicit-constructor)
};

// An error with a formatted message.
template <typename... Args>
Error make_error(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// An operating-system error for `op` on `path`: "open /p/x: no such file or
// directory". ENOENT maps to kNotFound and EEXIST to kExists.
Error os_error(std::string_view op, std::string_view path, int err);
// The same without a path: "listen: address already in use".
Error os_error(std::string_view op, int err);

// Lower-case text of an errno value ("no such file or directory").
std::string errno_text(int err);

// Prefixes the error's message with a step: "<step>: <inner message>". The
// code and errno are kept so callers can still ask "does not exist?".
template <typename... Args>
Error wrap(const Error& inner, fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...) + ": " + inner.message(),
               inner.code(), inner.sys_errno());
}

}  // namespace yot

#define YOT_CONCAT_INNER(a, b) a##b
#define YOT_CONCAT(a, b) YOT_CONCAT_INNER(a, b)

// TRY(expr): evaluates a Result; on error returns the Error from the
// enclosing function, otherwise yields the value (or nothing for void).
#define TRY(expr)                                         \
  __extension__({                                         \
    auto&& yot_try_result_ = (expr);                      \
    if (!yot_try_result_) return yot_try_result_.error(); \
    std::move(yot_try_result_).value();                   \
  })

// TRY_ASSIGN(decl, expr): `decl = value of expr`, returning early on error.
#define TRY_ASSIGN(decl, expr)                                                                \
  auto&& YOT_CONCAT(yot_try_tmp_, __LINE__) = (expr);                                         \
  if (!YOT_CONCAT(yot_try_tmp_, __LINE__)) return YOT_CONCAT(yot_try_tmp_, __LINE__).error(); \
  decl = std::move(YOT_CONCAT(yot_try_tmp_, __LINE__)).value()
