// Result<T, E>: the value of a fallible operation, holding either the value or
// the error. Every fallible function of the system returns one; nothing
// throws across a module's edge. Plain value type; thread rules are T's and E's.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "proto/check.h"

namespace quor {

// Wraps an error so that a Result can be built from it unambiguously,
// even when T and E are the same type: `return quor::Err(Error::...);`.
template <typename E>
struct Err {
    E error;
    explicit Err(E e) : error(std::move(e)) {}
};
template <typename E>
Err(E) -> Err<E>;

template <typename T, typename E>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    Result(const T& v) : v_(std::in_place_index<0>, v) {}  // NOLINT: implicit by design
    Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
    // Anything that converts to T but not to E builds a success.
    template <typename U,
              std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
                                   !std::is_same_v<std::decay_t<U>, Result> &&
                                   !std::is_convertible_v<U&&, E>,
                               int> = 0>
    Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
    // An E builds a failure unless E also converts to T (then use Err).
    template <typename U, std::enable_if_t<std::is_convertible_v<U&&, E> && !std::is_constructible_v<T, U&&>, int> = 0>
    Result(U&& e) : v_(std::in_place_index<1>, std::forward<U>(e)) {}
    template <typename U>
    Result(Err<U> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { QUOR_CHECK(ok()); return std::get<0>(v_); }
    const T& value() const& { QUOR_CHECK(ok()); return std::get<0>(v_); }
    T&& value() && { QUOR_CHECK(ok()); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const E& error() const& { QUOR_CHECK(!ok()); return std::get<1>(v_); }
    E&& error() && { QUOR_CHECK(!ok()); return std::get<1>(std::move(v_)); }

    template <typename U>
    T value_or(U&& fallback) const& { return ok() ? std::get<0>(v_) : T(std::forward<U>(fallback)); }

    // Applies f to the error of a failure (adding context on the way out);
    // a success passes through unchanged.
    template <typename F>
    auto map_error(F&& f) && -> Result<T, std::invoke_result_t<F, E&&>> {
        if (ok()) return std::get<0>(std::move(v_));
        return Err(f(std::get<1>(std::move(v_))));
    }

private:
    std::variant<T, E> v_;
};

// A Result that carries no value on success.
template <typename E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Result() = default;
    template <typename U, std::enable_if_t<std::is_convertible_v<U&&, E>, int> = 0>
    Result(U&& e) : e_(std::forward<U>(e)) {}
    template <typename U>
    Result(Err<U> e) : e_(std::move(e.error)) {}

    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }
    void value() const { QUOR_CHECK(ok()); }

    const E& error() const& { QUOR_CHECK(!ok()); return *e_; }
    E&& error() && { QUOR_CHECK(!ok()); return std::move(*e_); }

    template <typename F>
    auto map_error(F&& f) && -> Result<void, std::invoke_result_t<F, E&&>> {
        if (ok()) return {};
        return Err(f(std::move(*e_)));
    }

private:
    std::optional<E> e_;  // E need not be default-constructible
};

// The success value of Result<void, E>.
struct Ok {};
template <typename E>
inline Result<void, E> ok() { return {}; }

}  // namespace quor

// Evaluates a Result-valued expression; on failure returns its error from the
// enclosing function (whose return type must accept it), otherwise yields the value.
#define QUOR_TRY(expr)                                         \
    __extension__({                                            \
        auto quor_try_r_ = (expr);                             \
        if (!quor_try_r_) return ::quor::Err(std::move(quor_try_r_).error()); \
        std::move(quor_try_r_).value();                        \
    })
