#pragma once

#include "app/login_view.h"

#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

class QAction;
class QLabel;
class QLineEdit;
class QPushButton;

namespace kelvara {

class AuthSessionService;

/// The sign-in screen: e-mail and password, the verification step when the identity service asks
/// for one, and the password reset dialog. It only collects input and shows the account session's
/// state; the root view replaces it once the session is signed in. The fields are made once, so
/// typed text and focus survive every refresh.
class LoginScreen final : public QWidget {
    Q_OBJECT
public:
    explicit LoginScreen(AuthSessionService& account, QWidget* parent = nullptr);

    /// Signs in, or answers the pending step; a failure reaches the user only through the
    /// session's last error.
    [[nodiscard]] QCoro::Task<> signIn();
    /// Opens the reset dialog and completes when it has closed.
    [[nodiscard]] QCoro::Task<> resetPassword();

private:
    void refresh();
    void togglePasswordHidden();
    LoginInputs inputs() const;

    AuthSessionService& m_account;
    bool m_passwordHidden{true};
    QWidget* m_credentials{nullptr};
    QWidget* m_verification{nullptr};
    QLineEdit* m_email{nullptr};
    QLineEdit* m_password{nullptr};
    QAction* m_visibility{nullptr};
    QLineEdit* m_challenge{nullptr};
    QLabel* m_error{nullptr};
    QPushButton* m_signIn{nullptr};
    QPushButton* m_forgotPassword{nullptr};
    QLabel* m_version{nullptr};
};

} // namespace kelvara
