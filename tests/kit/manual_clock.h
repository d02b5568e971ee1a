#pragma once

#include "core/clock.h"

#include <map>

namespace kelvara::test {

/// A clock that moves only when the test says so. Sleepers wake in order of their due time as
/// `advance` passes it; `utcOffset` lets the wall clock run ahead of or behind the monotonic one.
class ManualClock final : public Clock {
public:
    ManualClock() = default;
    /// Wakes the sleepers still waiting (as cancelled), so that no suspended task outlives the test.
    ~ManualClock() override;
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    std::chrono::microseconds monotonicNow() const override { return m_now; }
    UtcTime utcNow() const override { return m_utcStart + m_now + m_utcOffset; }
    QCoro::Task<bool> sleep(std::chrono::milliseconds duration, CancelSignal cancel = {}) override;

    /// Moves time forward, waking every sleeper that falls due, and lets their work run.
    void advance(std::chrono::microseconds step);
    void setUtcOffset(std::chrono::microseconds offset) { m_utcOffset = offset; }
    std::size_t sleepers() const { return m_sleepers.size(); }

private:
    std::chrono::microseconds m_now{1'000'000'000};
    UtcTime m_utcStart{std::chrono::sys_days{std::chrono::year{2026} / 1 / 1}};
    std::chrono::microseconds m_utcOffset{0};
    std::multimap<std::chrono::microseconds, Deferred<bool>> m_sleepers;
};

} // namespace kelvara::test
