#pragma once

#include "app/login_view.h"

#include <QDialog>

#include <qcoro/qcorotask.h>

class QLabel;
class QLineEdit;
class QPushButton;

namespace kelvara {

class AuthSessionService;

/// "Reset password": sends a verification code to the account e-mail, then sets the new password
/// with it. Stays open after a failure, with the customer text of it, for another try.
class ResetPasswordDialog final : public QDialog {
    Q_OBJECT
public:
    ResetPasswordDialog(AuthSessionService& account, const QString& email, QWidget* parent = nullptr);

    /// The primary action: "Send code", then "Set new password".
    [[nodiscard]] QCoro::Task<> submit();

private:
    void refresh();

    AuthSessionService& m_account;
    ResetDialogState m_state;
    QLineEdit* m_email{nullptr};
    QWidget* m_codeFields{nullptr};
    QLineEdit* m_code{nullptr};
    QLineEdit* m_newPassword{nullptr};
    QLabel* m_error{nullptr};
    QPushButton* m_cancel{nullptr};
    QPushButton* m_primary{nullptr};
};

} // namespace kelvara
