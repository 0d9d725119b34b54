// A value or the Error that kept it from being made, shaped as C++23's
// std::expected<T, Error> (explicit bool, *, ->, value(), error()) so that
// code written against it moves to std::expected unchanged. Standard C++17.
#pragma once

#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include "Error.h"

namespace morvane {

// Thrown by value() on a Result that holds an error.
class BadResultAccess : public std::logic_error {
public:
    explicit BadResultAccess(Error error) : std::logic_error(error.Message()), m_error(std::move(error)) {}
    const Error& error() const noexcept { return m_error; }

private:
    Error m_error;
};

template <class T>
class Result {
    static_assert(!std::is_same_v<std::decay_t<T>, Error>, "a Result of an Error is ambiguous");

public:
    using value_type = T;

    Result(T value) : m_state(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : m_state(std::in_place_index<1>, std::move(error)) {}

    bool has_value() const noexcept { return m_state.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    T& operator*() & { return *std::get_if<0>(&m_state); }
    const T& operator*() const& { return *std::get_if<0>(&m_state); }
    T&& operator*() && { return std::move(*std::get_if<0>(&m_state)); }
    T* operator->() { return std::get_if<0>(&m_state); }
    const T* operator->() const { return std::get_if<0>(&m_state); }

    T& value() & {
        Check();
        return std::get<0>(m_state);
    }
    const T& value() const& {
        Check();
        return std::get<0>(m_state);
    }
    T&& value() && {
        Check();
        return std::move(std::get<0>(m_state));
    }
    template <class U>
    T value_or(U&& fallback) const& {
        return has_value() ? std::get<0>(m_state) : static_cast<T>(std::forward<U>(fallback));
    }

    // Only on a Result that holds an error, as with std::expected.
    Error& error() & { return *std::get_if<1>(&m_state); }
    const Error& error() const& { return *std::get_if<1>(&m_state); }
    Error&& error() && { return std::move(*std::get_if<1>(&m_state)); }

private:
    void Check() const {
        if (!has_value()) throw BadResultAccess(std::get<1>(m_state));
    }
    std::variant<T, Error> m_state;
};

template <>
class Result<void> {
public:
    using value_type = void;

    Result() = default;
    Result(Error error) : m_error(std::move(error)), m_failed(true) {}

    bool has_value() const noexcept { return !m_failed; }
    explicit operator bool() const noexcept { return has_value(); }
    void operator*() const noexcept {}
    void value() const {
        if (m_failed) throw BadResultAccess(m_error);
    }

    Error& error() & { return m_error; }
    const Error& error() const& { return m_error; }
    Error&& error() && { return std::move(m_error); }

private:
    Error m_error;
    bool m_failed = false;
};

}  // namespace morvane
