/*
 * Implements the fact lookups and the combining constructors of Error. Each fact getter searches
 * the whole cause tree, so a fact set on any wrapped cause still shows through wrap, withCause and
 * join. join keeps every part as its own cause, so the facts of each part stay reachable.
 */
#include "core/error.hpp"

namespace sitewarden {

namespace {
// Depth-first search of the cause tree for the first error that has a fact.
template <typename F>
auto findFact(const Error& e, F get) -> decltype(get(e)) {
    // A bool fact counts only when true, and an optional one only when it has a value, so exit
    // status 0 is found. A false flag on an outer error never hides a true one deeper down, and
    // the first match in pre-order wins.
    if (auto v = get(e)) return v;
    for (const auto& c : e.causes())
        if (auto v = findFact(*c, get)) return v;
    return {};
}
}  // namespace

bool Error::notFound() const {
    return findFact(*this, [](const Error& e) { return e.notFound_; });
}

bool Error::canceled() const {
    return findFact(*this, [](const Error& e) { return e.canceled_; });
}

bool Error::deadlineExceeded() const {
    return findFact(*this, [](const Error& e) { return e.deadline_; });
}

std::optional<int> Error::exitStatus() const {
    return findFact(*this, [](const Error& e) { return e.exit_; });
}

std::optional<int> Error::signal() const {
    return findFact(*this, [](const Error& e) { return e.signal_; });
}

Error Error::wrap(std::string_view context, Error cause) {
    Error e(std::string(context) + ": " + cause.text_);
    e.causes_.push_back(std::make_shared<const Error>(std::move(cause)));
    return e;
}

Error Error::withCause(std::string text, Error cause) {
    Error e(std::move(text));
    e.causes_.push_back(std::make_shared<const Error>(std::move(cause)));
    return e;
}

// Parts are separated by single newlines, so parts "a" and "b" give "a\nb". Each part is copied
// into a shared cause. Empty input leaves both text and causes empty.
Error Error::join(const std::vector<Error>& errors) {
    std::string text;
    Error e;
    for (const auto& err : errors) {
        if (!text.empty()) text += '\n';
        text += err.text_;
        e.causes_.push_back(std::make_shared<const Error>(err));
    }
    e.text_ = std::move(text);
    return e;
}

}  // namespace sitewarden
