// base: Result<T>, a value or an Error, and the two propagation macros.
#ifndef TERVAK_BASE_RESULT_H_
#define TERVAK_BASE_RESULT_H_

#include <cassert>
#include <utility>
#include <variant>

#include "base/error.h"

namespace tervak::base {

// Result<T> holds either a T or an Error. Accessing value() of an error
// result is a programming fault (asserted).
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  Error&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<T, Error> v_;
};

// Result<void>: success or an Error, in one pointer: an empty Error (which
// only this class can make) means success.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) { assert(!e_.empty()); }  // NOLINT

  bool ok() const { return e_.empty(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& {
    assert(!ok());
    return e_;
  }
  // A copy (one reference-count increment), not a move: moving would empty
  // e_ and turn the failed status into a success.
  Error error() && {
    assert(!ok());
    return e_;
  }

 private:
  Error e_;
};

using Status = Result<void>;
static_assert(sizeof(Status) == sizeof(void*));
inline Status Ok() { return Status(); }

}  // namespace tervak::base

#define TERVAK_CONCAT_INNER_(a, b) a##b
#define TERVAK_CONCAT_(a, b) TERVAK_CONCAT_INNER_(a, b)

// TRY(expr): evaluates a Result/Status expression and returns its error from
// the enclosing function (whose return type is any Result) when it failed.
#define TRY(expr)                                                     \
  do {                                                                \
    auto&& tervak_try_r_ = (expr);                                    \
    if (!tervak_try_r_.ok()) return std::move(tervak_try_r_).error(); \
  } while (0)

// ASSIGN_OR_RETURN(lhs, expr): `lhs = value` or return the error. It expands
// to several statements, so it cannot be the body of an unbraced if/else, and
// `lhs` may declare a variable ("auto x").
#define ASSIGN_OR_RETURN(lhs, expr) \
  ASSIGN_OR_RETURN_IMPL_(TERVAK_CONCAT_(tervak_aor_, __LINE__), lhs, expr)
#define ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)  \
  auto tmp = (expr);                            \
  if (!tmp.ok()) return std::move(tmp).error(); \
  lhs = std::move(tmp).value()

#endif  // TERVAK_BASE_RESULT_H_
