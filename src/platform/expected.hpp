// A value or an error, for functions whose failure carries more than a status.
#pragma once

#include <utility>
#include <variant>

#include "platform/fatal.hpp"

namespace tuvo {

template <class E>
struct Unexpected {
  E error;
};

// Decaying the type makes the result own its error: an lvalue argument is copied, an rvalue moved.
template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return {std::forward<E>(e)};
}

template <class T, class E>
class Expected {
 public:
  // Implicit, so a function can simply return a T. Choosing the alternative by index keeps value
  // and error apart even when T and E are the same type.
  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class G>
  Expected(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.error)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & {
    if (!has_value()) fatal("Expected: value() on an error");
    return std::get<0>(v_);
  }
  const T& value() const& {
    if (!has_value()) fatal("Expected: value() on an error");
    return std::get<0>(v_);
  }
  // On an expiring Expected the value can be moved out instead of copied.
  T&& value() && {
    if (!has_value()) fatal("Expected: value() on an error");
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & {
    if (has_value()) fatal("Expected: error() on a value");
    return std::get<1>(v_);
  }
  const E& error() const& {
    if (has_value()) fatal("Expected: error() on a value");
    return std::get<1>(v_);
  }

 private:
  // Index 0 is the value and index 1 the error; has_value() and both constructors rely on this
  // order.
  std::variant<T, E> v_;
};

}  // namespace tuvo
