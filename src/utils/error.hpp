// Error values and results: every fallible operation of the core returns a
// Result<T> instead of throwing; exceptions are reserved for broken invariants.
#pragma once

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace talu7 {

// Why every call on a closed link fails (DeviceContext::link_closed).
inline constexpr const char* kLinkClosed = "the device context's link is closed";

// A failure: a message and, optionally, the lower-level failure that caused it.
class Error {
  public:
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, Error cause)
        : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

    // The device's own answer that it will not do what was asked (a Modbus
    // exception reply), as against a reply that never came or came damaged:
    // callers that put up with a silent device must not put up with a "no".
    static Error refusal(std::string message) {
        Error e(std::move(message));
        e.refusal_ = true;
        return e;
    }

    // A call that found its link closed: whatever wraps it, the message the
    // caller sees says so (link_closed_message).
    static Error closed_link(std::string message) {
        Error e(std::move(message));
        e.closed_link_ = true;
        return e;
    }

    const std::string& message() const { return message_; }
    const Error* cause() const { return cause_.get(); }
    bool is_refusal() const { return refusal_; }
    // Whether this failure, or one that caused it, found its link closed.
    bool from_closed_link() const {
        for (const Error* e = this; e != nullptr; e = e->cause()) {
            if (e->closed_link_) return true;
        }
        return false;
    }
    // The message, with the closed link named when a wrapping message of its
    // own hides it ("CommError: Failed to read system status: the device
    // context's link is closed").
    std::string link_closed_message() const {
        if (!from_closed_link() || message_.find(kLinkClosed) != std::string::npos) return message_;
        return message_ + ": " + kLinkClosed;
    }

    // The message followed by each cause's message, separated by ": ".
    std::string chain() const {
        std::string out = message_;
        for (const Error* c = cause(); c != nullptr; c = c->cause()) out += ": " + c->message();
        return out;
    }

    bool operator==(const Error& other) const { return message_ == other.message_; }

  private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
    bool refusal_ = false;
    bool closed_link_ = false;
};

// Tag that lets `return fail(...)` convert into any Expected<T, E>.
template <class E>
struct Failure {
    E error;
};
template <class E>
Failure<std::decay_t<E>> fail(E&& error) {
    return {std::forward<E>(error)};
}
inline Failure<Error> fail(std::string message) {
    return {Error(std::move(message))};
}
inline Failure<Error> fail(const char* message) {
    return {Error(message)};
}

// A value or an error (a small std::expected for C++20).
template <class T, class E = Error>
class [[nodiscard]] Expected {
  public:
    using value_type = T;
    using error_type = E;

    template <class U = T, std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                !std::is_same_v<std::decay_t<U>, Expected>,
                                            int> = 0>
    Expected(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
    template <class G>
    Expected(Failure<G> f) : v_(std::in_place_index<1>, E(std::move(f.error))) {}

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

    const E& error() const& {
        assert(!ok());
        return std::get<1>(v_);
    }
    E&& error() && {
        assert(!ok());
        return std::get<1>(std::move(v_));
    }

  private:
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
  public:
    using value_type = void;
    using error_type = E;

    Expected() = default;
    template <class G>
    Expected(Failure<G> f) : e_(E(std::move(f.error))) {}

    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }
    void value() const { assert(ok()); }

    const E& error() const& {
        assert(!ok());
        return *e_;
    }
    E&& error() && {
        assert(!ok());
        return *std::move(e_);
    }

  private:
    std::optional<E> e_;
};

template <class T>
using Result = Expected<T, Error>;

// Success value for Result<void>.
inline Result<void> ok() {
    return {};
}

}  // namespace talu7
