#pragma once

#include "app/shell_controller.h"

#include <QPointer>
#include <QWidget>

class QVBoxLayout;

namespace kelvara {

class AuthSessionService;
class DesktopShell;
class LoginScreen;

/// The root of the window: the sign-in screen while no account is signed in, the main window
/// while one is. It is the only place that swaps screens, and it does so only on the account
/// session's change notifications; a new sign-in screen starts with empty fields. Starts the
/// session restore once its first frame has been drawn.
class RootView final : public QWidget {
    Q_OBJECT
public:
    RootView(AuthSessionService& account, ShellServices shellServices, QWidget* parent = nullptr);

    LoginScreen* loginScreen() const;
    DesktopShell* shell() const;

signals:
    /// The other screen is now shown.
    void screenChanged();

private:
    void follow();
    void retire(QWidget* screen);

    AuthSessionService& m_account;
    ShellServices m_shellServices;
    QVBoxLayout* m_layout{nullptr};
    QPointer<LoginScreen> m_login;
    QPointer<DesktopShell> m_shell;
};

} // namespace kelvara
