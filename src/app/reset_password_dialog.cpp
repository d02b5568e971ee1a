#include "app/reset_password_dialog.h"

#include "cloud/auth_session_service.h"
#include "core/async.h"
#include "core/error.h"
#include "core/held_secrets.h"

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace kelvara {
namespace {

QLineEdit* dialogField(const char* key, const QString& label, QVBoxLayout* layout) {
    auto* caption = new QLabel(label);
    caption->setProperty("role", "muted");
    auto* edit = new QLineEdit;
    edit->setObjectName(key);
    edit->setAccessibleName(label);
    caption->setBuddy(edit);
    layout->addWidget(caption);
    layout->addWidget(edit);
    return edit;
}

} // namespace

ResetPasswordDialog::ResetPasswordDialog(AuthSessionService& account, const QString& email, QWidget* parent)
    : QDialog(parent), m_account(account) {
    setObjectName("resetPasswordDialog");
    setWindowTitle("Reset password");
    setAccessibleName("Reset password");
    setFixedWidth(420);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(8);
    m_email = dialogField("resetEmail", "Account email", layout);
    m_email->setText(email);
    m_codeFields = new QWidget;
    auto* codeLayout = new QVBoxLayout(m_codeFields);
    codeLayout->setContentsMargins(0, 8, 0, 0);
    codeLayout->setSpacing(8);
    m_code = dialogField("resetCode", "Verification code", codeLayout);
    m_newPassword = dialogField("resetNewPassword", "New password", codeLayout);
    m_newPassword->setEchoMode(QLineEdit::Password);
    layout->addWidget(m_codeFields);
    m_error = new QLabel;
    m_error->setObjectName("resetError");
    m_error->setProperty("role", "error");
    m_error->setWordWrap(true);
    layout->addWidget(m_error);

    auto* actions = new QHBoxLayout;
    actions->addStretch(1);
    m_cancel = new QPushButton("Cancel");
    m_cancel->setObjectName("resetCancel");
    m_cancel->setAutoDefault(false);
    actions->addWidget(m_cancel);
    m_primary = new QPushButton;
    m_primary->setObjectName("resetPrimary");
    m_primary->setProperty("role", "primary");
    m_primary->setAutoDefault(false);
    actions->addWidget(m_primary);
    layout->addSpacing(8);
    layout->addLayout(actions);

    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_primary, &QPushButton::clicked, this, [this] { detach(submit()); });
    refresh();
}

void ResetPasswordDialog::refresh() {
    const ResetDialogView view = resetDialogView(m_state);
    m_codeFields->setVisible(view.codeFieldsVisible);
    m_error->setVisible(view.error.has_value());
    m_error->setText(QString::fromStdString(view.error.value_or("")));
    m_error->setAccessibleName(m_error->text());
    m_cancel->setEnabled(view.cancelEnabled);
    m_primary->setText(QString::fromStdString(view.primaryText));
    m_primary->setAccessibleName(m_primary->text());
    m_primary->setEnabled(view.primaryEnabled);
}

QCoro::Task<> ResetPasswordDialog::submit() {
    const QPointer<ResetPasswordDialog> self(this);
    m_state.working = true;
    m_state.resetError.reset();
    refresh();
    AuthSessionService& account = m_account;
    const bool codeSent = m_state.codeSent;
    std::string email = m_email->text().toStdString();
    std::string code = m_code->text().toStdString();
    std::string newPassword = m_newPassword->text().toStdString();
    // Masked wherever it might be written while the reset runs, whatever text carries it.
    const HeldSecret typedPassword(newPassword);
    std::exception_ptr failure;
    try {
        if (codeSent) {
            auto confirmPasswordResetTask = account.confirmPasswordReset(std::move(email), std::move(code),
                                                                         std::move(newPassword));
            co_await std::move(confirmPasswordResetTask);
        } else {
            auto requestPasswordResetTask = account.requestPasswordReset(std::move(email));
            co_await std::move(requestPasswordResetTask);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || !self->isVisible()) {
        co_return;
    }
    if (failure) {
        const ErrorRecord record = errorRecord(failure);
        m_state.resetError = loginError(record.text, record.reason);
    } else if (codeSent) {
        m_state.working = false;
        accept();
        co_return;
    } else {
        m_state.codeSent = true;
    }
    m_state.working = false;
    refresh();
}

} // namespace kelvara
