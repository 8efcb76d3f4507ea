#pragma once
// Value-or-error result used across module boundaries. An error is a text for
// people and a code for callers that must react to the kind of failure.

#include <cassert>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace lumaret {

// Only the distinctions some caller acts on; everything else is Failed.
enum class ErrorCode {
    Failed,
    NotFound,
    Io,
    // Input that does not parse or does not make sense.
    InvalidData,
    // The protection key cannot be had now (keyring locked or unreachable,
    // key file missing or unreadable); the data may open in a later run.
    KeyUnavailable,
    // Protected data that no key of this user opens, or not in a form this
    // program reads.
    DataDamaged,
};

constexpr std::string_view error_code_name(ErrorCode code) {
    switch (code) {
        case ErrorCode::Failed:
            break;
        case ErrorCode::NotFound:
            return "not found";
        case ErrorCode::Io:
            return "i/o";
        case ErrorCode::InvalidData:
            return "invalid data";
        case ErrorCode::KeyUnavailable:
            return "key unavailable";
        case ErrorCode::DataDamaged:
            return "data damaged";
    }
    return "failed";
}

struct Error {
    std::string message;
    ErrorCode code = ErrorCode::Failed;
};

inline Error make_error(ErrorCode code, std::string message) {
    return Error{std::move(message), code};
}

inline Error make_error(std::string message) {
    return Error{std::move(message), ErrorCode::Failed};
}

template <typename T>
class [[nodiscard]] Result {
  public:
    Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : data_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return data_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        assert(ok());
        return std::get<0>(data_);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(data_);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(data_));
    }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const std::string& error() const {
        assert(!ok());
        return std::get<1>(data_).message;
    }
    ErrorCode error_code() const {
        assert(!ok());
        return std::get<1>(data_).code;
    }
    Error release_error() && {
        assert(!ok());
        return std::get<1>(std::move(data_));
    }

    template <typename U>
    T value_or(U&& fallback) const& {
        return ok() ? std::get<0>(data_) : static_cast<T>(std::forward<U>(fallback));
    }

  private:
    std::variant<T, Error> data_;
};

template <>
class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const {
        assert(failed_);
        return error_.message;
    }
    ErrorCode error_code() const {
        assert(failed_);
        return error_.code;
    }
    Error release_error() && {
        assert(failed_);
        return std::move(error_);
    }

  private:
    Error error_;
    bool failed_ = false;
};

using Status = Result<void>;

inline Status ok_status() {
    return Status{};
}

namespace detail {

template <typename T>
T try_value(Result<T>&& result) {
    return std::move(result).value();
}

inline void try_value(Result<void>&&) {}

}  // namespace detail

}  // namespace lumaret

// TRY(expr): evaluates a Result or Status expression; on failure returns its
// error from the enclosing function (which returns any Result or Status),
// otherwise yields the value (nothing for a Status). A GCC statement
// expression; __extension__ keeps -Wpedantic quiet. The counter gives nested
// uses distinct names, so -Wshadow stays quiet too.
#define LUMARET_TRY_CONCAT_(a, b) a##b
#define LUMARET_TRY_NAME_(n) LUMARET_TRY_CONCAT_(lumaret_try_result_, n)
#define LUMARET_TRY_(expr, name)                                                         \
    __extension__({                                                                      \
        auto&& name = (expr);                                                            \
        static_assert(!std::is_lvalue_reference_v<decltype(name)>,                       \
                      "TRY takes a temporary Result; it would move out of a named one"); \
        if (!name.ok()) {                                                                \
            return std::move(name).release_error();                                      \
        }                                                                                \
        ::lumaret::detail::try_value(std::move(name));                                   \
    })
#define TRY(expr) LUMARET_TRY_(expr, LUMARET_TRY_NAME_(__COUNTER__))
