#include "app/root_view.h"

#include "app/desktop_shell.h"
#include "app/login_screen.h"
#include "cloud/auth_session_service.h"
#include "core/async.h"

#include <QCoreApplication>
#include <QEvent>
#include <QLineEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <functional>

namespace kelvara {
namespace {

/// The session records and logs its own failures; the sign-in screen simply stays. The only wait is
/// the session's own, which ends with its `kClosed` once the session is gone.
[[nodiscard]] QCoro::Task<> restoreSession(AuthSessionService& account) {
    try {
        auto initializeTask = account.initialize();
        co_await std::move(initializeTask);
    } catch (...) {}
}

/// Runs its work once, on the event loop's turn after the first paint of its widget or of a
/// widget inside it: by then that frame has been flushed to the screen. Owned by the widget, so
/// work that was not run yet goes with it.
class AfterFirstPaint final : public QObject {
public:
    AfterFirstPaint(QWidget* widget, std::function<void()> work)
        : QObject(widget), m_widget(widget), m_work(std::move(work)) {
        // The widget itself may never be painted (its children cover it), so every widget's
        // paint is looked at until the first one inside it.
        QCoreApplication::instance()->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && watched->isWidgetType() && paintsWidget(static_cast<QWidget*>(watched))) {
            QCoreApplication::instance()->removeEventFilter(this);
            QTimer::singleShot(0, this, [this] {
                m_work();
                deleteLater();
            });
        }
        return false;
    }

private:
    bool paintsWidget(const QWidget* painted) const { return painted == m_widget || m_widget->isAncestorOf(painted); }

    QWidget* m_widget;
    std::function<void()> m_work;
};

} // namespace

RootView::RootView(AuthSessionService& account, ShellServices shellServices, QWidget* parent)
    : QWidget(parent), m_account(account), m_shellServices(std::move(shellServices)) {
    setObjectName("rootView");
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    connect(&m_account, &AuthSessionService::changed, this, &RootView::follow);
    follow();
    // Once the first screen is on the screen: the lookup loads the secret-service client and
    // asks the session bus, which would otherwise hold up the first frame.
    new AfterFirstPaint(this, [this] { detach(restoreSession(m_account)); });
}

LoginScreen* RootView::loginScreen() const {
    return m_login;
}

DesktopShell* RootView::shell() const {
    return m_shell;
}

void RootView::follow() {
    if (m_account.signedIn() && !m_shell) {
        retire(m_login);
        m_shell = new DesktopShell(m_account, m_shellServices);
        m_layout->addWidget(m_shell);
        m_shell->setFocus(Qt::OtherFocusReason);
        emit screenChanged();
    } else if (!m_account.signedIn() && !m_login) {
        if (m_shell) {
            m_shell->controller().dispose();
        }
        retire(m_shell);
        m_login = new LoginScreen(m_account);
        m_layout->addWidget(m_login);
        if (auto* email = m_login->findChild<QLineEdit*>("loginEmail")) {
            email->setFocus(Qt::OtherFocusReason);
        }
        emit screenChanged();
    }
}

void RootView::retire(QWidget* screen) {
    if (!screen) {
        return;
    }
    // Deleted on the next turn: the notification that retires it may come from its own work.
    screen->hide();
    m_layout->removeWidget(screen);
    screen->deleteLater();
}

} // namespace kelvara
