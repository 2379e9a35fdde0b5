// Cancellation and deadlines carried through a call tree.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/error.hpp"

namespace sitewarden {

class Context;
using ContextPtr = std::shared_ptr<Context>;

// A context is done once it is cancelled, its deadline passes, or its parent
// is done. A child's deadline is never later than its parent's. A child keeps
// its parent alive; a parent only holds weak references to its children.
//
// Thread-safe. Locking: `mu_` guards state_, callbacks_, children_ and
// nextCallback_; parent_, deadline_, cancelable_ and id_ are fixed at
// construction. Callbacks and children are finished outside `mu_`, and a
// child never takes its parent's lock while holding its own, so the lock order
// is always parent before child.
class Context : public std::enable_shared_from_this<Context> {
    struct Private {};

public:
    using Clock = std::chrono::steady_clock;
    using Callback = std::function<void()>;

    // Stops a callback from being started; see onDone.
    class Subscription {
    public:
        Subscription() = default;
        Subscription(Subscription&& o) noexcept;
        Subscription& operator=(Subscription&& o) noexcept;
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;
        ~Subscription() { release(); }
        void release();

    private:
        friend class Context;
        Subscription(std::weak_ptr<Context> ctx, std::uint64_t id) : ctx_(std::move(ctx)), id_(id) {}
        std::weak_ptr<Context> ctx_;
        std::uint64_t id_ = 0;
    };

    // Never done; cancel() on it does nothing.
    static ContextPtr background();
    // A null parent stands for background().
    static ContextPtr withCancel(const ContextPtr& parent);
    static ContextPtr withDeadline(const ContextPtr& parent, Clock::time_point deadline);
    static ContextPtr withTimeout(const ContextPtr& parent, Clock::duration timeout);

    Context(Private, ContextPtr parent, Clock::time_point deadline, bool cancelable);
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // Cancels this context and every context derived from it.
    void cancel();

    bool done() const;
    // "context canceled" (canceled()) or "context deadline exceeded"
    // (deadlineExceeded()); an empty error while not done.
    Error err() const;
    // Ok while not done, else err(); for TRY at loop heads.
    Status check() const;

    // The effective deadline, if any (the earliest along the chain).
    std::optional<Clock::time_point> deadline() const;

    // Sleeps until `d` has passed or the context is done; returns done().
    bool waitFor(Clock::duration d) const;
    bool waitUntil(Clock::time_point t) const;

    // Runs `cb` once when the context becomes done: on the thread that
    // cancels, on the deadline timer's thread, or right now if already done.
    // Callbacks must be quick and must not throw. Releasing the subscription
    // stops a callback that has not started; one already running may still
    // be finishing, so anything it touches should be shared-owned.
    [[nodiscard]] Subscription onDone(Callback cb);

private:
    enum class State { Live, Canceled, Expired };
    friend class DeadlineTimer;

    static ContextPtr derive(const ContextPtr& parent, std::optional<Clock::time_point> deadline,
                             bool cancelable);
    // Whether this context can ever become done.
    bool mayFinish() const;
    void finish(State reason);
    void removeCallback(std::uint64_t id);
    void detachChild(const Context* child);
    State stateLocked() const;

    const ContextPtr parent_;
    const Clock::time_point deadline_;
    const bool cancelable_;
    const std::uint64_t id_;
    bool timerArmed_ = false;   // set once before the context is shared
    bool attached_ = false;     // registered in the parent's children_; likewise

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    State state_ = State::Live;
    std::uint64_t nextCallback_ = 1;
    std::map<std::uint64_t, Callback> callbacks_;
    std::unordered_map<const Context*, std::weak_ptr<Context>> children_;
};

}  // namespace sitewarden
