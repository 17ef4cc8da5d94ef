#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tavro {

// ErrorOrigin identifies an error a tunnel reported, beside its text: the
// error's domain and its code there ("SSTPTavro", 426 is the refusal of a
// start while an update is required). Callers branch on these, never on
// the text.
struct ErrorOrigin {
    std::string domain;
    std::int64_t code = 0;
    bool operator==(const ErrorOrigin&) const = default;
};

// Failure is the reason an operation did not produce its value: a
// user-readable text that names the offending thing, and the origin when
// the failure is a tunnel's own error.
struct Failure {
    std::string reason;
    std::optional<ErrorOrigin> origin = std::nullopt;
};

// Result holds either the value of an operation or the Failure that
// prevented it. Parsers of outside input return one instead of throwing.
template <class T>
class Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Failure failure) : v_(std::in_place_index<1>, std::move(failure)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    // error is the failure's reason; empty when the result holds a value.
    const std::string& error() const {
        static const std::string none;
        return ok() ? none : std::get<1>(v_).reason;
    }

    // failure is the whole failure; only when the result holds none.
    const Failure& failure() const { return std::get<1>(v_); }

private:
    std::variant<T, Failure> v_;
};

// Done is the value of an operation that succeeds without producing anything.
struct Done {};

} // namespace tavro
