// Loaded into a program under measurement with LD_PRELOAD (never linked into a shipped program).
// When the program's QApplication is made, it watches for the first drawn frame of a shown
// window and prints "first_frame_ns=<CLOCK_MONOTONIC>". KELVARA_PROBE_MODE selects what follows:
//   frame   exit at once;
//   idle    wait until the window is idle, print "rss_kb=<resident set>" and exit;
//   signin  first sign in through the window's fields (KELVARA_PROBE_EMAIL, KELVARA_PROBE_PASSWORD),
//           wait for the main window, then as idle.
#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QTimer>
#include <QWidget>

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

constexpr int kIdleMs = 2000;
constexpr int kPollMs = 50;
constexpr int kSignInLimitMs = 30000;

long long monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

long residentKb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

[[noreturn]] void finish(int code) {
    std::fflush(stdout);
    _exit(code); // no teardown: only the start and the idle state are measured
}

void reportMemoryWhenIdle() {
    QTimer::singleShot(kIdleMs, [] {
        std::printf("rss_kb=%ld\n", residentKb());
        finish(0);
    });
}

template <typename T>
T* named(const char* name) {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (auto* found = window->findChild<T*>(name)) {
            return found;
        }
    }
    return nullptr;
}

void waitForShell(int waitedMs) {
    QWidget* shell = named<QWidget>("desktopShell");
    if (shell && shell->isVisible()) {
        reportMemoryWhenIdle();
        return;
    }
    if (waitedMs > kSignInLimitMs) {
        std::printf("error=no main window after sign-in\n");
        finish(1);
    }
    QTimer::singleShot(kPollMs, [waitedMs] { waitForShell(waitedMs + kPollMs); });
}

/// Signs in once the screen takes input (the session restore keeps it busy at first).
void signIn(int waitedMs) {
    auto* email = named<QLineEdit>("loginEmail");
    auto* password = named<QLineEdit>("loginPassword");
    auto* button = named<QAbstractButton>("signIn");
    if (!email || !password || !button || waitedMs > kSignInLimitMs) {
        std::printf("error=no sign-in screen\n");
        finish(1);
    }
    if (!button->isEnabled()) {
        QTimer::singleShot(kPollMs, [waitedMs] { signIn(waitedMs + kPollMs); });
        return;
    }
    email->setText(QString::fromLocal8Bit(qgetenv("KELVARA_PROBE_EMAIL")));
    password->setText(QString::fromLocal8Bit(qgetenv("KELVARA_PROBE_PASSWORD")));
    button->click();
    waitForShell(0);
}

void afterFirstFrame() {
    std::printf("first_frame_ns=%lld\n", monotonicNs());
    const QByteArray mode = qgetenv("KELVARA_PROBE_MODE");
    if (mode == "idle") {
        reportMemoryWhenIdle();
    } else if (mode == "signin") {
        signIn(0);
    } else {
        finish(0);
    }
}

class FirstFrameWatch final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* widget = event->type() == QEvent::Paint ? qobject_cast<QWidget*>(watched) : nullptr;
        if (!m_seen && widget && widget->window()->isVisible()) {
            m_seen = true;
            // The frame is on screen once the paint that started it has been flushed.
            QTimer::singleShot(0, afterFirstFrame);
        }
        return false;
    }

private:
    bool m_seen = false;
};

void watchFirstFrame() {
    QCoreApplication::instance()->installEventFilter(new FirstFrameWatch(QCoreApplication::instance()));
}

__attribute__((constructor)) void installProbe() {
    qAddPreRoutine(watchFirstFrame);
}

} // namespace
