#include "kit/manual_clock.h"

#include "kit/run_sync.h"

namespace kelvara::test {

QCoro::Task<bool> ManualClock::sleep(std::chrono::milliseconds duration, CancelSignal cancel) {
    if (cancel.isFired()) {
        co_return false;
    }
    Deferred<bool> woken;
    const auto entry = m_sleepers.emplace(m_now + duration, woken);
    const auto subscription = cancel.onFire([this, entry, woken]() mutable {
        if (!woken.isSettled()) { // advance() erases the entry of a sleeper it wakes
            m_sleepers.erase(entry);
            woken.resolve(false);
        }
    });
    const bool slept = co_await woken;
    co_return slept;
}

ManualClock::~ManualClock() {
    auto remaining = std::move(m_sleepers);
    m_sleepers.clear();
    for (auto& entry : remaining) {
        entry.second.resolve(false);
    }
    spinEventLoop();
}

void ManualClock::advance(std::chrono::microseconds step) {
    const auto target = m_now + step;
    while (!m_sleepers.empty() && m_sleepers.begin()->first <= target) {
        auto due = m_sleepers.begin();
        m_now = std::max(m_now, due->first);
        auto woken = due->second;
        m_sleepers.erase(due);
        woken.resolve(true);
        spinEventLoop();
    }
    m_now = target;
    spinEventLoop();
}

} // namespace kelvara::test
