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

} // namespace kelvara::test
