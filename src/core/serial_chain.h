#pragma once

#include "core/deferred.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace kelvara {

/// Runs jobs one after another per key, in the order they were submitted; jobs of different keys
/// run independently. A failing job raises to its own caller and does not hold up the next one.
class SerialChain {
public:
    SerialChain() : m_tails(std::make_shared<Tails>()) {}

    template <typename T>
    [[nodiscard]] QCoro::Task<T> run(std::string key, std::function<QCoro::Task<T>()> job) {
        // The tails outlive the chain object if a job is still queued when it goes.
        const auto tails = m_tails;
        auto& entry = (*tails)[key];
        const Deferred<> previous = entry.tail;
        Deferred<> mine;
        entry.tail = mine;
        ++entry.pending;
        struct Release {
            std::shared_ptr<Tails> tails;
            std::string key;
            Deferred<> mine;
            ~Release() {
                mine.resolve();
                auto it = tails->find(key);
                if (it != tails->end() && --it->second.pending == 0) {
                    tails->erase(it);
                }
            }
        } release{tails, key, mine};
        co_await previous;
        co_return co_await job();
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

    std::shared_ptr<Tails> m_tails;
};

} // namespace kelvara
