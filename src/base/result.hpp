/*
 * Carries either a value or an error out of a function, so failure travels as a return value
 * instead of an exception. A failing function wraps its error with err(), and the wrapper converts
 * to a Result whose error type can be built from it. Callers test ok() before they touch either
 * side, since reading the wrong one trips an assert.
 */
#pragma once
// A value or an error. C++20 has no std::expected; this is the small part of it we use.
#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace base {

template <class E>
struct Err {
  E error;
};
template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class E2>
  requires std::is_constructible_v<E, E2> Result(Err<E2> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

  bool ok() const { return v_.index() == 0; }
  // Reports success, not the value: a Result<bool> holding false still converts to true.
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
  const E& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<T, E> v_;
};

struct Unit {
  bool operator==(const Unit&) const = default;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class E2>
  requires std::is_constructible_v<E, E2> Result(Err<E2> e) : failed_(true), e_(E(std::move(e.error))) {}
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const E& error() const {
    assert(failed_);
    return e_;
  }

 private:
  bool failed_ = false;
  // Exists on success too, so E has to be default constructible.
  E e_{};
};

}  // namespace base
