#pragma once

#include "core/async.h"
#include "core/clock.h"
#include "core/deferred.h"
#include "core/scope_exit.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace kelvara {

/// Runs jobs one after another per key, in the order they were submitted; jobs of different keys
/// run independently. A failing job raises to its own caller and does not hold up the next one.
/// A job whose predecessor is still running after `waitLimit` fails with TimeoutError unrun.
class SerialChain {
public:
    /// Generous: the jobs are short file updates, so only a hung job waits this long.
    static constexpr std::chrono::milliseconds kWaitLimit{60'000};

    explicit SerialChain(std::chrono::milliseconds waitLimit = kWaitLimit, Clock& clock = Clock::system())
        : m_tails(std::make_shared<Tails>()), m_waitLimit(waitLimit), m_clock(&clock) {}

    template <typename T>
    [[nodiscard]] QCoro::Task<T> run(std::string key, std::function<QCoro::Task<T>()> job) {
        // The tails outlive the chain object if a job is still queued when it goes.
        const auto tails = m_tails;
        auto& entry = (*tails)[key];
        const Deferred<> previous = entry.tail;
        Deferred<> mine;
        entry.tail = mine;
        ++entry.pending;
        ScopeExit release([tails, key, previous, mine] {
            if (previous.isSettled()) {
                finish(tails, key, mine);
            } else {
                // This job gave up waiting: the next one still waits for the predecessor.
                detach(finishAfter(previous, tails, key, mine));
            }
        });
        // Failing rather than running anyway: two jobs at once could overwrite each other's
        // changes unnoticed, while a failed job tells its caller that its change was not made.
        // Nothing to wait for is the usual case: no deadline to arm then.
        if (!previous.isSettled()) {
            auto waiting = awaitSettled(previous);
            auto limited = withTimeout(std::move(waiting), m_waitLimit, "Waiting for the previous job on " + key,
                                       *m_clock);
            co_await std::move(limited);
        }
        auto running = job();
        co_return co_await std::move(running);
    }

    /// Number of keys with queued or running jobs.
    std::size_t activeKeys() const { return m_tails->size(); }

private:
    static Deferred<> settled() {
        Deferred<> done;
        done.resolve();
        return done;
    }

    struct Entry {
        Deferred<> tail = settled();
        int pending = 0;
    };
    using Tails = std::map<std::string, Entry>;

    [[nodiscard]] static QCoro::Task<> awaitSettled(Deferred<> deferred) { co_await deferred; }

    static void finish(const std::shared_ptr<Tails>& tails, const std::string& key, Deferred<> mine) {
        mine.resolve();
        auto it = tails->find(key);
        if (it != tails->end() && --it->second.pending == 0) {
            tails->erase(it);
        }
    }

    [[nodiscard]] static QCoro::Task<> finishAfter(Deferred<> previous, std::shared_ptr<Tails> tails, std::string key,
                                                   Deferred<> mine) {
        co_await previous;
        finish(tails, key, mine);
    }

    std::shared_ptr<Tails> m_tails;
    std::chrono::milliseconds m_waitLimit;
    Clock* m_clock;
};

} // namespace kelvara
