#include "kit/run_sync.h"

#include <QCoreApplication>
#include <QElapsedTimer>

namespace kelvara::test {

void spinEventLoop(std::chrono::milliseconds duration) {
    QElapsedTimer elapsed;
    elapsed.start();
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    } while (elapsed.elapsed() < duration.count());
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

bool waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds deadline) {
    QElapsedTimer elapsed;
    elapsed.start();
    while (!predicate()) {
        if (elapsed.elapsed() >= deadline.count()) {
            return predicate();
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    }
    return true;
}

} // namespace kelvara::test
