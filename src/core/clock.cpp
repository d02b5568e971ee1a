#include "core/clock.h"

#include <QTimer>

namespace kelvara {
namespace {

class SystemClock final : public Clock {
public:
    std::chrono::microseconds monotonicNow() const override {
        return std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now().time_since_epoch());
    }

    UtcTime utcNow() const override { return kelvara::utcNow(); }

    [[nodiscard]] QCoro::Task<bool> sleep(std::chrono::milliseconds duration, CancelSignal cancel) override {
        if (cancel.isFired()) {
            co_return false;
        }
        Deferred<bool> woken;
        QTimer timer;
        timer.setSingleShot(true);
        timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer, &QTimer::timeout, [woken]() mutable { woken.resolve(true); });
        const auto subscription = cancel.onFire([woken]() mutable { woken.resolve(false); });
        timer.start(duration.count() > 0 ? duration : std::chrono::milliseconds(0));
        co_return co_await woken;
    }
};

} // namespace

Clock& Clock::system() {
    static SystemClock clock;
    return clock;
}

[[nodiscard]] QCoro::Task<bool> sleep(std::chrono::milliseconds duration, CancelSignal cancel) {
    return Clock::system().sleep(duration, std::move(cancel));
}

} // namespace kelvara
