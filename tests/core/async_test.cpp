/*
 * Tests the coroutine helpers: timeouts and deadlines, settled results, cancel signals and sleeps,
 * detached tasks, the per-key SerialChain and the shared SharedRun. Most tests drive time with
 * ManualClock, so timers fire only when the test advances the clock and the order of events is
 * fixed. runSync drives a task to its value, and runSyncError drives it to the text of its
 * failure. StateError texts read "Bad state: ..." and timeouts read "TimeoutException after
 * h:mm:ss.micro: message".
 */
#include "core/async.h"
#include "core/serial_chain.h"
#include "core/shared_run.h"
#include "kit/manual_clock.h"
#include "kit/run_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace kelvara;
using namespace std::chrono_literals;
using kelvara::test::runSync;
using kelvara::test::runSyncError;

namespace {

// Sleeps on the given clock, so with ManualClock the value arrives only after an advance covers
// the delay.
QCoro::Task<int> valueAfter(Clock& clock, std::chrono::milliseconds delay, int value) {
    auto sleeping = clock.sleep(delay);
    co_await std::move(sleeping);
    co_return value;
}

// Uses the real-time sleep, then fails with a StateError carrying the text.
QCoro::Task<> failAfter(std::chrono::milliseconds delay, std::string text) {
    auto sleeping = sleep(delay);
    co_await std::move(sleeping);
    throw StateError(text);
}

} // namespace

TEST(WithTimeout, passesValueAndFailureThrough) {
    // Both tasks finish after 1ms, well inside the 1s limit, so the value and the failure pass
    // through unchanged.
    EXPECT_EQ(runSync(withTimeout(valueAfter(Clock::system(), 1ms, 7), 1s, "never")), 7);
    EXPECT_EQ(runSyncError(withTimeout(failAfter(1ms, "inner"), 1s, "never")), "Bad state: inner");
}

TEST(WithTimeout, raisesTimeoutErrorWithTheLimitAndMessage) {
    test::ManualClock clock;
    // The task needs 10s but the limit is 2s, so advancing 2s ends the wait with the timeout.
    auto waiting = withTimeout(valueAfter(clock, 10s, 1), 2s, "Routing activation timed out", clock);
    clock.advance(2s);
    // The 2s limit is shown as 0:00:02.000000 before the message.
    EXPECT_EQ(runSyncError(std::move(waiting)), "TimeoutException after 0:00:02.000000: Routing activation timed out");
}

TEST(RaceDeadline, theStopEndsTheWaitThroughTheOwnersHookAndTheTimerGoes) {
    test::ManualClock clock;
    CancelSignal stop;
    Deferred<int> outcome;
    std::vector<std::string> ended;
    // The owner's hook: it records the error and rejects the deferred, which is how the stop ends
    // the wait.
    auto endEarly = [&ended, outcome](std::exception_ptr error) mutable {
        ended.push_back(errorText(error));
        outcome.reject(std::move(error));
    };
    auto waiting = raceDeadline(outcome, 2s, "never", clock,
                                StopRequest{stop, [] { return std::make_exception_ptr(StateError("stopped")); }},
                                endEarly);
    // The one sleeper is the 2s deadline timer.
    EXPECT_EQ(clock.sleepers(), 1u);
    stop.fire();
    EXPECT_EQ(runSyncError(std::move(waiting)), "Bad state: stopped");
    // Firing the stop cancels the deadline timer instead of leaving it to run out.
    EXPECT_EQ(clock.sleepers(), 0u) << "no timer outlives the wait";
    clock.advance(2s);
    // Advancing past the old deadline does not call the hook again; it ran once, for the stop.
    EXPECT_EQ(ended, std::vector<std::string>{"Bad state: stopped"});
    // The deferred was already rejected by the hook, so resolving it now returns false.
    EXPECT_FALSE(outcome.resolve(1)) << "a late result finds the wait settled";
}

TEST(Settled, capturesTheValueOrTheFailureInsteadOfThrowing) {
    const auto value = runSync(settled(valueAfter(Clock::system(), 1ms, 7)));
    EXPECT_TRUE(value);
    EXPECT_EQ(value.value, 7);
    const auto failure = runSync(settled(failAfter(1ms, "inner")));
    EXPECT_FALSE(failure);
    EXPECT_EQ(errorText(failure.failure), "Bad state: inner");
    EXPECT_THROW(failure.rethrowFailure(), StateError);
}

TEST(CancelSignal, firesOnceInSubscriptionOrderAndWakesWaiters) {
    CancelSignal cancel;
    std::vector<int> order;
    auto first = cancel.onFire([&] { order.push_back(1); });
    auto dropped = cancel.onFire([&] { order.push_back(99); });
    auto second = cancel.onFire([&] { order.push_back(2); });
    // Dropping the handle unsubscribes, so 99 never runs.
    dropped = {};
    bool woke = false;
    // The signal is passed by value; the copy shares the original's state, so firing the original
    // wakes this waiter.
    auto waiter = [](CancelSignal signal, bool& flag) -> QCoro::Task<> {
        co_await signal;
        flag = true;
    }(cancel, woke);
    cancel.fire();
    // A second fire does nothing: each callback runs once, in the order it was subscribed.
    cancel.fire();
    runSync(std::move(waiter));
    EXPECT_TRUE(woke);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    bool late = false;
    auto afterFire = cancel.onFire([&] { late = true; });
    EXPECT_TRUE(late) << "subscribing to a fired signal runs the callback at once";
}

TEST(Sleep, endsEarlyWhenCancelled) {
    CancelSignal cancel;
    auto sleeping = sleep(10s, cancel);
    cancel.fire();
    // A cancelled sleep returns false; a sleep that runs its full time returns true.
    EXPECT_FALSE(runSync(std::move(sleeping)));
    EXPECT_TRUE(runSync(sleep(1ms)));
    EXPECT_FALSE(runSync(sleep(1ms, cancel))) << "an already fired signal does not sleep";
}

TEST(Detach, reportsEscapedFailuresToTheSink) {
    std::vector<std::string> reported;
    setUnhandledErrorSink([&](std::exception_ptr error) { reported.push_back(errorText(error)); });
    detach(failAfter(1ms, "lost"));
    detach(valueAfter(Clock::system(), 1ms, 3));
    test::waitUntil([&] { return !reported.empty(); });
    // Gives the successful task time to finish, to show that a task ending without error reports
    // nothing.
    test::spinEventLoop(5ms);
    // Clears the sink so later tests do not report into this vector.
    setUnhandledErrorSink({});
    EXPECT_EQ(reported, std::vector<std::string>{"Bad state: lost"});
}

TEST(SerialChain, runsJobsPerKeyInOrderAndSurvivesFailures) {
    SerialChain chain;
    test::ManualClock clock;
    std::vector<std::string> events;
    auto job = [&](std::string name, std::chrono::milliseconds duration, bool fail) {
        return [&, name, duration, fail]() -> QCoro::Task<int> {
            events.push_back(name + " start");
            auto sleeping = clock.sleep(duration);
            co_await std::move(sleeping);
            events.push_back(name + " end");
            if (fail) {
                throw StateError(name);
            }
            // The result is the name's length, so "a2" and "b1" both give 2.
            co_return static_cast<int>(name.size());
        };
    };
    // a1 fails, yet a2 on the same key still runs after it; b1 on key "b" runs alongside a1.
    auto a1 = chain.run<int>("a", job("a1", 30ms, true));
    auto a2 = chain.run<int>("a", job("a2", 10ms, false));
    auto b1 = chain.run<int>("b", job("b1", 5ms, false));
    test::spinEventLoop();
    EXPECT_EQ(chain.activeKeys(), 2u);
    // 50ms in all, advanced in steps so that a2's sleep, begun only when a1 ends at 30ms, also
    // comes due.
    for (int i = 0; i < 10; ++i) {
        clock.advance(5ms);
    }
    EXPECT_EQ(runSyncError(std::move(a1)), "Bad state: a1");
    EXPECT_EQ(runSync(std::move(a2)), 2);
    EXPECT_EQ(runSync(std::move(b1)), 2);
    EXPECT_EQ(events, (std::vector<std::string>{"a1 start", "b1 start", "b1 end", "a1 end", "a2 start", "a2 end"}));
    // A key is dropped once its last job settles.
    EXPECT_EQ(chain.activeKeys(), 0u);
}

TEST(SerialChain, aJobStuckBehindAHungOneFailsWithoutOverlappingIt) {
    test::ManualClock clock;
    // A job waits at most 1s for the job before it on the same key.
    SerialChain chain(1s, clock);
    std::vector<std::string> events;
    auto job = [&](std::string name, std::chrono::milliseconds duration) {
        return [&, name, duration]() -> QCoro::Task<int> {
            events.push_back(name + " start");
            auto sleeping = clock.sleep(duration);
            co_await std::move(sleeping);
            events.push_back(name + " end");
            co_return 1;
        };
    };
    auto slow = chain.run<int>("a", job("slow", 1500ms));
    auto late = chain.run<int>("a", job("late", 10ms));
    test::spinEventLoop();
    clock.advance(1s);
    // late gives up after 1s and never starts, so it never overlaps slow.
    EXPECT_EQ(runSyncError(std::move(late)),
              "TimeoutException after 0:00:01.000000: Waiting for the previous job on a");
    // The job after the one that gave up still waits for the hung one to end.
    auto next = chain.run<int>("a", job("next", 10ms));
    test::spinEventLoop();
    EXPECT_EQ(events, std::vector<std::string>{"slow start"});
    // slow's 1500ms is now up: 1s plus 500ms.
    clock.advance(500ms);
    EXPECT_EQ(runSync(std::move(slow)), 1);
    clock.advance(10ms);
    EXPECT_EQ(runSync(std::move(next)), 1);
    EXPECT_EQ(events, (std::vector<std::string>{"slow start", "slow end", "next start", "next end"}));
    EXPECT_EQ(chain.activeKeys(), 0u);
}

namespace {

QCoro::Task<int> countedRun(Clock& clock, int* starts, bool fail) {
    // Counted before sleeping, so the result and the error text give the number of runs begun so
    // far.
    ++*starts;
    auto sleeping = clock.sleep(10ms);
    co_await std::move(sleeping);
    if (fail) {
        throw StateError("run " + std::to_string(*starts));
    }
    co_return *starts;
}

/// Joins `run` and reports whether the run was already forgotten when this caller resumed.
QCoro::Task<bool> joinAndSeeForgotten(SharedRun<int> run, std::function<QCoro::Task<int>()> start) {
    auto joined = run.join(std::move(start));
    (void)co_await std::move(joined);
    // True when the shared run had already been forgotten by the time this caller resumed.
    co_return !run.running();
}

} // namespace

TEST(SharedRun, callersArrivingTogetherShareOneRunAndALaterCallStartsAnew) {
    test::ManualClock clock;
    SharedRun<int> run;
    int starts = 0;
    bool fail = true;
    std::function<QCoro::Task<int>()> start = [&] { return countedRun(clock, &starts, fail); };
    auto first = run.join(start);
    // Joins the run already under way instead of starting a second one, so both get "run 1".
    auto second = run.join(start);
    EXPECT_TRUE(run.running());
    clock.advance(10ms);
    EXPECT_EQ(runSyncError(std::move(first)), "Bad state: run 1");
    EXPECT_EQ(runSyncError(std::move(second)), "Bad state: run 1");
    EXPECT_FALSE(run.running());

    fail = false;
    // Both callers join one run and find it forgotten when they resume, so a caller that resumes
    // can start a new run at once.
    auto starter = joinAndSeeForgotten(run, start);
    auto joiner = joinAndSeeForgotten(run, start);
    clock.advance(10ms);
    EXPECT_TRUE(runSync(std::move(starter)));
    EXPECT_TRUE(runSync(std::move(joiner)));
    // Two runs so far: the failed one and the shared one just finished.
    EXPECT_EQ(starts, 2);
    auto again = run.join(start);
    clock.advance(10ms);
    // A join after the run has ended starts a third run.
    EXPECT_EQ(runSync(std::move(again)), 3);
}
