/*
 * Implements contexts as a tree: derive() builds each child under its parent, clamps its deadline
 * to the parent's, and registers it in the parent's children_ only when the parent can ever
 * finish. finish() moves a context from Live to Canceled or Expired once, runs its onDone
 * callbacks, then finishes its live children with the same reason, all outside the lock. A single
 * DeadlineTimer thread holds weak references keyed by deadline and calls finish(Expired) as each
 * falls due. done(), err() and waitUntil() also treat a passed deadline as expired before the
 * timer fires. Destruction unregisters a context from the timer and from its parent.
 */
#include "core/context.hpp"

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

namespace sitewarden {

namespace {

using Clock = Context::Clock;
// Stands for "no deadline"; mayFinish() and deadline() test for this exact value, and callers
// compare against it before adding so sums saturate instead of wrapping.
constexpr Clock::time_point kNever = Clock::time_point::max();

// Ids start at 1 and only grow; paired with the deadline they make each timer key unique, so
// contexts sharing a deadline do not collide.
std::atomic<std::uint64_t> nextContextId{1};

Error canceledError() { return Error("context canceled").setCanceled(); }
Error deadlineError() { return Error("context deadline exceeded").setDeadlineExceeded(); }

}  // namespace

// One thread expires every context with its own deadline, so that onDone
// callbacks fire at the deadline even when nobody is looking. Leaked on
// purpose: it must outlive every static that might hold a context.
class DeadlineTimer {
public:
    static DeadlineTimer& get() {
        static DeadlineTimer* timer = new DeadlineTimer;
        return *timer;
    }

    // The loop is woken only when the new entry becomes the earliest; otherwise its current wait
    // already ends early enough. The thread is started lazily on the first add.
    void add(Clock::time_point when, std::uint64_t id, std::weak_ptr<Context> ctx) {
        std::lock_guard lk(mu_);
        Key key{when, id};
        bool front = queue_.empty() || key < queue_.begin()->first;
        queue_.emplace(key, std::move(ctx));
        if (!started_) {
            started_ = true;
            std::thread([this] { loop(); }).detach();
        }
        if (front) cv_.notify_one();
    }

    // Takes the same deadline and id given to add(); erasing a key that already fell due and was
    // popped does nothing.
    void remove(Clock::time_point when, std::uint64_t id) {
        std::lock_guard lk(mu_);
        queue_.erase(Key{when, id});
    }

private:
    using Key = std::pair<Clock::time_point, std::uint64_t>;

    void loop() {
        std::unique_lock lk(mu_);
        std::vector<std::weak_ptr<Context>> due;
        for (;;) {
            // Both waits just loop back and re-read the queue, so spurious wakeups and newly added
            // earlier entries are handled alike.
            if (queue_.empty()) {
                cv_.wait(lk);
                continue;
            }
            auto first = queue_.begin()->first.first;
            if (Clock::now() < first) {
                cv_.wait_until(lk, first);
                continue;
            }
            auto now = Clock::now();
            // Pops every entry due as of one clock reading: entries at now-1ms and at now both go,
            // one at now+1ms waits for the next round.
            while (!queue_.empty() && queue_.begin()->first.first <= now) {
                due.push_back(std::move(queue_.begin()->second));
                queue_.erase(queue_.begin());
            }
            // A context dropped here runs its destructor, which calls
            // remove(); so finish and release them without the lock.
            lk.unlock();
            // A context already destroyed fails to lock and is skipped; finish() ignores one that
            // is already done.
            for (auto& w : due)
                if (auto ctx = w.lock()) ctx->finish(Context::State::Expired);
            due.clear();
            lk.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::map<Key, std::weak_ptr<Context>> queue_;
    bool started_ = false;
};

Context::Subscription::Subscription(Subscription&& o) noexcept
    : ctx_(std::move(o.ctx_)), id_(std::exchange(o.id_, 0)) {}

Context::Subscription& Context::Subscription::operator=(Subscription&& o) noexcept {
    if (this != &o) {
        release();
        ctx_ = std::move(o.ctx_);
        id_ = std::exchange(o.id_, 0);
    }
    return *this;
}

void Context::Subscription::release() {
    if (id_ == 0) return;
    if (auto ctx = ctx_.lock()) ctx->removeCallback(id_);
    ctx_.reset();
    id_ = 0;
}

Context::Context(Private, ContextPtr parent, Clock::time_point deadline, bool cancelable)
    : parent_(std::move(parent)), deadline_(deadline), cancelable_(cancelable),
      id_(nextContextId.fetch_add(1)) {}

// Both flags are set only in derive() before the context is shared, so they are read here without
// the lock; parent_ is still alive because this child holds it.
Context::~Context() {
    if (timerArmed_) DeadlineTimer::get().remove(deadline_, id_);
    if (attached_) parent_->detachChild(this);
}

ContextPtr Context::background() {
    // Built with no deadline and not cancelable, so mayFinish() is false: it never finishes, never
    // records children and never stores onDone callbacks.
    static const ContextPtr bg = std::make_shared<Context>(Private{}, nullptr, kNever, false);
    return bg;
}

ContextPtr Context::withCancel(const ContextPtr& parent) { return derive(parent, std::nullopt, true); }

ContextPtr Context::withDeadline(const ContextPtr& parent, Clock::time_point deadline) {
    return derive(parent, deadline, true);
}

ContextPtr Context::withTimeout(const ContextPtr& parent, Clock::duration timeout) {
    auto now = Clock::now();
    // Saturate rather than overflow for "practically forever" timeouts.
    if (timeout > kNever - now) return derive(parent, kNever, true);
    return derive(parent, now + timeout, true);
}

ContextPtr Context::derive(const ContextPtr& parentIn, std::optional<Clock::time_point> deadline,
                           bool cancelable) {
    // The child's deadline is the earlier of the request and the parent's: asking 10s under a
    // parent due in 5s keeps the parent's deadline with own false, so no timer is armed and expiry
    // arrives through the parent's finish().
    ContextPtr parent = parentIn ? parentIn : background();
    Clock::time_point effective = parent->deadline_;
    bool own = deadline && *deadline < effective;
    if (own) effective = *deadline;

    auto ctx = std::make_shared<Context>(Private{}, parent, effective, cancelable);
    // A parent that can never finish keeps no children list. A parent already done hands its state
    // straight to the child instead of attaching it.
    if (parent->mayFinish()) {
        std::lock_guard lk(parent->mu_);
        if (parent->state_ != State::Live) {
            ctx->state_ = parent->state_;
        } else {
            parent->children_.emplace(ctx.get(), ctx);
            ctx->attached_ = true;
        }
    }
    // Only a deadline earlier than the parent's needs its own timer; an
    // equal one arrives through the parent.
    if (own) {
        ctx->timerArmed_ = true;
        DeadlineTimer::get().add(effective, ctx->id_, ctx);
    }
    return ctx;
}

bool Context::mayFinish() const { return cancelable_ || deadline_ != kNever; }

void Context::cancel() {
    if (cancelable_) finish(State::Canceled);
}

void Context::finish(State reason) {
    std::vector<Callback> callbacks;
    std::vector<ContextPtr> children;
    {
        std::lock_guard lk(mu_);
        // This check under the lock makes finishing happen once; later cancel, timer or parent
        // calls return here.
        if (state_ != State::Live) return;
        // Whichever came first wins: a passed deadline beats a late cancel.
        if (Clock::now() >= deadline_) reason = State::Expired;
        state_ = reason;
        // Callbacks and strong child references are gathered under the lock but run afterwards, so
        // a callback may call back into this context and no child's lock is taken inside this one.
        for (auto& [id, cb] : callbacks_) callbacks.push_back(std::move(cb));
        callbacks_.clear();
        for (auto& [ptr, weak] : children_)
            if (auto child = weak.lock()) children.push_back(std::move(child));
        children_.clear();
    }
    cv_.notify_all();
    for (auto& cb : callbacks) cb();
    // Each child re-checks its own deadline, so a child whose deadline has passed records Expired
    // even when its parent was canceled.
    for (auto& child : children) child->finish(reason);
}

Context::State Context::stateLocked() const {
    // Lets readers see expiry the moment the deadline passes, before the timer thread calls
    // finish().
    if (state_ == State::Live && Clock::now() >= deadline_) return State::Expired;
    return state_;
}

bool Context::done() const {
    std::lock_guard lk(mu_);
    return stateLocked() != State::Live;
}

Error Context::err() const {
    State s;
    {
        std::lock_guard lk(mu_);
        s = stateLocked();
    }
    switch (s) {
        case State::Canceled: return canceledError();
        case State::Expired: return deadlineError();
        case State::Live: break;
    }
    return Error();
}

Status Context::check() const {
    if (!done()) return {};
    return fail(err());
}

std::optional<Context::Clock::time_point> Context::deadline() const {
    if (deadline_ == kNever) return std::nullopt;
    return deadline_;
}

bool Context::waitFor(Clock::duration d) const {
    auto now = Clock::now();
    return waitUntil(d > kNever - now ? kNever : now + d);
}

bool Context::waitUntil(Clock::time_point t) const {
    std::unique_lock lk(mu_);
    // Capping at the context's own deadline covers an expiry no notify announces yet; the
    // predicate only sees state_, so stateLocked() gives the final answer.
    auto until = std::min(t, deadline_);
    auto finished = [&] { return state_ != State::Live; };
    if (until == kNever)
        cv_.wait(lk, finished);
    else
        cv_.wait_until(lk, until, finished);
    return stateLocked() != State::Live;
}

Context::Subscription Context::onDone(Callback cb) {
    std::unique_lock lk(mu_);
    if (state_ == State::Live && Clock::now() >= deadline_) {
        // The timer has not fired yet; expire now so callbacks stay in order.
        lk.unlock();
        finish(State::Expired);
        lk.lock();
    }
    if (state_ != State::Live) {
        lk.unlock();
        cb();
        return {};
    }
    // Nothing is registered on a context that can never finish; the empty subscription's release()
    // does nothing.
    if (!mayFinish()) return {};
    auto id = nextCallback_++;
    callbacks_.emplace(id, std::move(cb));
    // The weak reference lets the subscription outlive the context; release() then skips removal.
    return Subscription(weak_from_this(), id);
}

void Context::removeCallback(std::uint64_t id) {
    std::lock_guard lk(mu_);
    callbacks_.erase(id);
}

void Context::detachChild(const Context* child) {
    std::lock_guard lk(mu_);
    children_.erase(child);
}

}  // namespace sitewarden
