#pragma once

#include "core/async.h"
#include "core/error.h"

#include <QEventLoop>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

namespace kelvara::test {

namespace detail {
template <typename T>
QCoro::Task<> signalWhenDone(Deferred<T> outcome, QEventLoop* loop, bool* done) {
    try {
        co_await outcome;
    } catch (...) {}
    *done = true;
    loop->quit();
}
} // namespace detail

/// Runs `task` on a local event loop until it completes and returns its value or rethrows its
/// failure. A task still running after `timeout` fails the test with std::runtime_error.
template <typename T>
T runSync(QCoro::Task<T> task, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    Deferred<T> outcome;
    (void)kelvara::detail::settleFrom(std::move(task), outcome);
    if (!outcome.isSettled()) {
        QEventLoop loop;
        bool done = false;
        bool timedOut = false;
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
            timedOut = true;
            loop.quit();
        });
        timer.start(timeout);
        (void)detail::signalWhenDone(outcome, &loop, &done);
        while (!done && !timedOut) {
            loop.exec();
        }
        if (!done) {
            throw std::runtime_error("runSync: the task did not finish within " + std::to_string(timeout.count()) +
                                     " ms");
        }
    }
    return outcome.result();
}

/// Runs `task` like runSync and returns the text form of its failure; a task that succeeds gives
/// "<no error>", so an assertion on the text fails visibly.
template <typename T>
std::string runSyncError(QCoro::Task<T> task, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    try {
        runSync(std::move(task), timeout);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

/// Runs the event loop for `duration` (lets queued work and timers run). Only for checking that
/// something does NOT happen within a grace period; to wait for something, use waitUntil.
void spinEventLoop(std::chrono::milliseconds duration = std::chrono::milliseconds(0));

/// Runs the event loop until `predicate` holds or `deadline` passes; whether it holds then.
bool waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds deadline = std::chrono::seconds(5));

} // namespace kelvara::test
