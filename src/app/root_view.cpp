#include "app/root_view.h"

#include "app/desktop_shell.h"
#include "app/login_screen.h"
#include "cloud/auth_session_service.h"
#include "core/async.h"

#include <QLineEdit>
#include <QTimer>
#include <QVBoxLayout>

namespace kelvara {
namespace {

/// The session records and logs its own failures; the sign-in screen simply stays.
[[nodiscard]] QCoro::Task<> restoreSession(AuthSessionService& account) {
    try {
        co_await account.initialize();
    } catch (...) {}
}

} // namespace

RootView::RootView(AuthSessionService& account, ShellServices shellServices, QWidget* parent)
    : QWidget(parent), m_account(account), m_shellServices(std::move(shellServices)) {
    setObjectName("rootView");
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    connect(&m_account, &AuthSessionService::changed, this, &RootView::follow);
    follow();
    // On the next turn, so that the first screen is drawn while the session is restored.
    QTimer::singleShot(0, this, [this] { detach(restoreSession(m_account)); });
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
