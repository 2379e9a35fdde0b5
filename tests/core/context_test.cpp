/*
 * Pins the behaviour of Context: a background root that never ends, cancellable and deadline
 * children, and cancellation flowing from parent to child but never back. It also checks that a
 * child's deadline is capped by its parent's and that waitFor and onDone subscriptions wake up.
 * Timing tests use generous upper bounds, so they check promptness rather than exact delays. The
 * last tests cancel, subscribe and tear down children from several threads at once.
 */
#include "core/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace sitewarden {
namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;

TEST(ContextTest, BackgroundIsNeverDone) {
    auto bg = Context::background();
    // Cancelling the background is a no-op: it stays live, check succeeds, err has empty text,
    // there is no deadline, and waitFor returns false after the wait.
    bg->cancel();
    EXPECT_FALSE(bg->done());
    EXPECT_TRUE(bg->check());
    EXPECT_EQ(bg->err().text(), "");
    EXPECT_FALSE(bg->deadline());
    EXPECT_FALSE(bg->waitFor(20ms));
}

TEST(ContextTest, CancelGivesCanceledError) {
    auto ctx = Context::withCancel(Context::background());
    EXPECT_FALSE(ctx->done());
    EXPECT_TRUE(ctx->check());
    // After cancel, err reads "context canceled" and check becomes a failure carrying the same
    // canceled flag.
    ctx->cancel();
    EXPECT_TRUE(ctx->done());
    Error e = ctx->err();
    EXPECT_EQ(e.text(), "context canceled");
    EXPECT_TRUE(e.canceled());
    EXPECT_FALSE(e.deadlineExceeded());
    auto st = ctx->check();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().canceled());
}

TEST(ContextTest, ParentCancelPropagatesDownButNotUp) {
    auto parent = Context::withCancel(nullptr);
    auto child = Context::withCancel(parent);
    auto grandchild = Context::withTimeout(child, 1h);
    auto sibling = Context::withCancel(parent);

    // Cancelling a sibling leaves the parent and the other child live.
    sibling->cancel();
    EXPECT_TRUE(sibling->done());
    EXPECT_FALSE(parent->done());
    EXPECT_FALSE(child->done());

    parent->cancel();
    // The grandchild has its own one-hour deadline but ends through the parent's cancel, so err
    // reports canceled rather than a deadline.
    for (const auto& c : {child, grandchild}) {
        EXPECT_TRUE(c->done());
        EXPECT_TRUE(c->err().canceled());
    }
}

TEST(ContextTest, ChildOfDoneParentStartsDone) {
    auto parent = Context::withCancel(nullptr);
    parent->cancel();
    // A child made from an already cancelled parent is done at creation and carries the parent's
    // reason.
    auto child = Context::withTimeout(parent, 1h);
    EXPECT_TRUE(child->done());
    EXPECT_TRUE(child->err().canceled());
}

TEST(ContextTest, ChildDeadlineShorterThanParent) {
    auto parent = Context::withTimeout(nullptr, 1h);
    auto start = Clock::now();
    auto child = Context::withTimeout(parent, 50ms);
    // The child's deadline is the earlier of its own 50 ms and the parent's hour, so it ends alone
    // while the parent stays live.
    ASSERT_TRUE(child->deadline());
    EXPECT_LT(*child->deadline(), *parent->deadline());

    EXPECT_TRUE(child->waitFor(5s));
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_GE(Clock::now() - start, 50ms);
    EXPECT_EQ(child->err().text(), "context deadline exceeded");
    EXPECT_TRUE(child->err().deadlineExceeded());
    EXPECT_FALSE(child->err().canceled());
    EXPECT_FALSE(parent->done());
}

TEST(ContextTest, ChildCannotOutliveParentDeadline) {
    auto parent = Context::withTimeout(nullptr, 50ms);
    auto child = Context::withTimeout(parent, 1h);
    // A one-hour timeout under a 50 ms parent takes the parent's deadline exactly, and ends as
    // deadline exceeded.
    EXPECT_EQ(child->deadline(), parent->deadline());
    EXPECT_TRUE(child->waitFor(5s));
    EXPECT_TRUE(child->err().deadlineExceeded());
}

TEST(ContextTest, WaitForTimesOutWhileLive) {
    auto ctx = Context::withCancel(nullptr);
    auto start = Clock::now();
    // waitFor returns false after the full wait when nothing ends the context.
    EXPECT_FALSE(ctx->waitFor(30ms));
    EXPECT_GE(Clock::now() - start, 30ms);
}

TEST(ContextTest, WaitForWakesPromptlyOnCancel) {
    auto parent = Context::withCancel(nullptr);
    auto ctx = Context::withCancel(parent);
    std::thread canceller([&] {
        std::this_thread::sleep_for(50ms);
        parent->cancel();
    });
    auto start = Clock::now();
    // The parent's cancel wakes the child's waitFor within the 1 s bound instead of at the 30 s
    // limit.
    EXPECT_TRUE(ctx->waitFor(30s));
    EXPECT_LT(Clock::now() - start, 1s);
    canceller.join();
}

TEST(ContextTest, OnDoneRunsOnceAtCancelAndAtDeadline) {
    auto ctx = Context::withCancel(nullptr);
    std::atomic<int> calls{0};
    auto sub = ctx->onDone([&] { ++calls; });
    std::vector<std::thread> threads;
    // Eight racing cancels still run the callback only once.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { ctx->cancel(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(calls.load(), 1);

    // Already done: runs at once.
    auto late = ctx->onDone([&] { ++calls; });
    EXPECT_EQ(calls.load(), 2);

    // Nobody calls done() here, so the timer must fire it.
    auto timed = Context::withTimeout(nullptr, 50ms);
    std::promise<void> fired;
    auto sub2 = timed->onDone([&] { fired.set_value(); });
    // The deadline timer fires the callback by itself; nothing waits on or checks timed.
    EXPECT_EQ(fired.get_future().wait_for(2s), std::future_status::ready);
}

TEST(ContextTest, ReleasedSubscriptionIsNotCalled) {
    auto ctx = Context::withCancel(nullptr);
    bool called = false;
    {
        // The returned handle keeps the callback registered; once it goes out of scope, the later
        // cancel does not call it.
        auto sub = ctx->onDone([&] { called = true; });
    }
    ctx->cancel();
    EXPECT_FALSE(called);
}

TEST(ContextTest, ChildrenComeAndGoWhileParentCancels) {
    // Children destroyed while the parent cancels them; run under the
    // sanitizers this catches use-after-free and lock-order faults.
    auto parent = Context::withCancel(nullptr);
    std::thread churn([&] {
        for (int i = 0; i < 2000; ++i) {
            // Each 1 ms child may end by its own timer or by the parent's cancel, or be destroyed,
            // subscription and all, while cancel runs on the other thread.
            auto c = Context::withTimeout(parent, 1ms);
            auto sub = c->onDone([] {});
        }
    });
    std::this_thread::sleep_for(5ms);
    parent->cancel();
    churn.join();
    // Once the parent is cancelled, a child made afterwards starts done.
    EXPECT_TRUE(Context::withCancel(parent)->done());
}

}  // namespace
}  // namespace sitewarden
