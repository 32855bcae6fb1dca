#pragma once
// Error values: operations return an error or none, and callers wrap it with a lower-case context.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace lumitrove {

class Error {
public:
    Error() = default;
    explicit Error(std::string message, std::string kind = "error")
        : message_(std::move(message)), kind_(std::move(kind)) {}

    const std::string& message() const { return message_; }
    // A short type name for diagnostics that print the kind of failure.
    const std::string& kind() const { return kind_; }

    // "context: message", the usual way to add where a failure happened.
    Error wrap(std::string_view context) const {
        return Error(std::string(context) + ": " + message_, kind_);
    }

    friend bool operator==(const Error& a, const Error& b) { return a.message_ == b.message_; }

private:
    std::string message_;
    std::string kind_ = "error";
};

// Success or an error.
using Status = std::optional<Error>;

inline Status ok() { return std::nullopt; }

// A value or an error.
template <class T>
class Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error error) : v_(std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const Error& error() const { return std::get<1>(v_); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

private:
    std::variant<T, Error> v_;
};

// An Error from an errno value, worded as the C library words it.
Error errnoError(int err, std::string_view op = {}, std::string_view path = {});

}  // namespace lumitrove
