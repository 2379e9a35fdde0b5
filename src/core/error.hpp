// Failures are values: every fallible operation returns Result<T>.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sitewarden {

// An error carries its full text, the cause it wraps (kept reachable so
// callers can test facts of the root cause) and those facts themselves.
class Error {
public:
    Error() = default;
    explicit Error(std::string text) : text_(std::move(text)) {}

    const std::string& text() const { return text_; }

    // Facts callers test. They are looked up along the cause chain.
    bool notFound() const;
    bool canceled() const;          // the operation's context was cancelled
    bool deadlineExceeded() const;  // the operation's context ran out of time
    std::optional<int> exitStatus() const;  // a child exited with this status
    std::optional<int> signal() const;      // a child was ended by this signal

    Error& setNotFound(bool v = true) { notFound_ = v; return *this; }
    Error& setCanceled(bool v = true) { canceled_ = v; return *this; }
    Error& setDeadlineExceeded(bool v = true) { deadline_ = v; return *this; }
    Error& setExitStatus(int s) { exit_ = s; return *this; }
    Error& setSignal(int s) { signal_ = s; return *this; }

    // The first wrapped cause, or null. A joined error has one cause per part.
    const Error* cause() const { return causes_.empty() ? nullptr : causes_.front().get(); }
    const std::vector<std::shared_ptr<const Error>>& causes() const { return causes_; }

    // "context: cause" with the cause kept reachable.
    static Error wrap(std::string_view context, Error cause);
    // An error with its own text whose cause is `cause` (text not repeated).
    static Error withCause(std::string text, Error cause);
    // One error per line; empty input gives an empty error.
    static Error join(const std::vector<Error>& errors);

private:
    std::string text_;
    std::vector<std::shared_ptr<const Error>> causes_;
    bool notFound_ = false;
    bool canceled_ = false;
    bool deadline_ = false;
    std::optional<int> exit_;
    std::optional<int> signal_;
};

template <typename T = void>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
inline std::unexpected<Error> failWrap(std::string_view context, Error cause) {
    return std::unexpected(Error::wrap(context, std::move(cause)));
}

}  // namespace sitewarden

// Unwraps a Result or returns its error from the enclosing function.
#define TRY(expr)                                                              \
    ({                                                                         \
        auto&& sw_try_result_ = (expr);                                        \
        if (!sw_try_result_) return std::unexpected(std::move(sw_try_result_).error()); \
        std::move(sw_try_result_).value();                                     \
    })

// Like TRY, but wraps the error with a context first ("context: cause").
#define TRY_WRAP(context, expr)                                                \
    ({                                                                         \
        auto&& sw_try_result_ = (expr);                                        \
        if (!sw_try_result_)                                                   \
            return std::unexpected(::sitewarden::Error::wrap((context), std::move(sw_try_result_).error())); \
        std::move(sw_try_result_).value();                                     \
    })
