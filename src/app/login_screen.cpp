#include "app/login_screen.h"

#include "app/reset_password_dialog.h"
#include "app/view_helpers.h"
#include "cloud/auth_session_service.h"
#include "core/async.h"
#include "core/deferred.h"
#include "core/held_secrets.h"
#include "core/text.h"
#include "journal/logger_service.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace kelvara {
namespace {

constexpr int kColumnWidth = 440;

/// An open eye, or a crossed one.
QIcon drawEyeIcon(bool crossed) {
    QPixmap pixmap(40, 40);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(0x93, 0xa4, 0xab), 3));
    painter.drawEllipse(QRectF(5, 11, 30, 18));
    painter.setBrush(QColor(0x93, 0xa4, 0xab));
    painter.drawEllipse(QPointF(20, 20), 5, 5);
    if (crossed) {
        painter.drawLine(QPointF(7, 33), QPointF(33, 7));
    }
    return QIcon(pixmap);
}

const QIcon& eyeIcon(bool crossed) {
    static const QIcon open = drawEyeIcon(false);
    static const QIcon shown = drawEyeIcon(true);
    return crossed ? shown : open;
}

QLineEdit* field(const char* key, const QString& label) {
    auto* edit = new QLineEdit;
    edit->setObjectName(key);
    edit->setAccessibleName(label);
    edit->setPlaceholderText(label);
    return edit;
}

QLabel* fieldLabel(const QString& text, QWidget* buddy) {
    auto* label = new QLabel(text);
    label->setProperty("role", "muted");
    label->setBuddy(buddy);
    return label;
}

} // namespace

LoginScreen::LoginScreen(AuthSessionService& account, QWidget* parent) : QWidget(parent), m_account(account) {
    setObjectName("loginScreen");
    auto* column = new QWidget;
    column->setFixedWidth(kColumnWidth);
    auto* columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(0, 32, 0, 32);
    columnLayout->setSpacing(14);
    columnLayout->addWidget(brandMark(64), 0, Qt::AlignHCenter);
    auto* title = new QLabel("Kelvara");
    title->setProperty("role", "title");
    columnLayout->addWidget(title, 0, Qt::AlignHCenter);
    auto* tagline = new QLabel("Battery insights. Connected.");
    tagline->setProperty("role", "muted");
    columnLayout->addWidget(tagline, 0, Qt::AlignHCenter);

    auto* form = new QVBoxLayout;
    form->setSpacing(12);
    form->addWidget(sectionTitle("Sign in with your existing Kelvara account"));

    m_credentials = new QWidget;
    auto* credentials = new QVBoxLayout(m_credentials);
    credentials->setContentsMargins(0, 0, 0, 0);
    credentials->setSpacing(8);
    m_email = field("loginEmail", "Email");
    m_email->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText);
    credentials->addWidget(fieldLabel("Email", m_email));
    credentials->addWidget(m_email);
    m_password = field("loginPassword", "Password");
    m_password->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText);
    auto* visibility = new QToolButton;
    visibility->setObjectName("loginPasswordVisibility");
    visibility->setFocusPolicy(Qt::StrongFocus);
    visibility->setIconSize(QSize(22, 22));
    m_visibility = new QAction(visibility);
    visibility->setDefaultAction(m_visibility);
    connect(m_visibility, &QAction::triggered, this, &LoginScreen::togglePasswordHidden);
    credentials->addWidget(fieldLabel("Password", m_password));
    auto* passwordRow = new QHBoxLayout;
    passwordRow->setSpacing(6);
    passwordRow->addWidget(m_password, 1);
    passwordRow->addWidget(visibility);
    credentials->addLayout(passwordRow);
    form->addWidget(m_credentials);

    m_verification = new QWidget;
    auto* verification = new QVBoxLayout(m_verification);
    verification->setContentsMargins(0, 0, 0, 0);
    verification->setSpacing(8);
    verification->addWidget(new QLabel("Complete your account verification"));
    m_challenge = field("loginChallenge", "Verification code or new password");
    verification->addWidget(m_challenge);
    form->addWidget(m_verification);

    m_error = selectableText({});
    m_error->setObjectName("loginError");
    m_error->setProperty("role", "error");
    form->addWidget(m_error);

    m_signIn = new QPushButton;
    m_signIn->setObjectName("signIn");
    m_signIn->setProperty("role", "primary");
    m_signIn->setAutoDefault(false);
    form->addWidget(m_signIn);
    m_forgotPassword = new QPushButton("Forgot password?");
    m_forgotPassword->setObjectName("forgotPassword");
    m_forgotPassword->setProperty("role", "text");
    m_forgotPassword->setAccessibleName("Forgot password?");
    form->addWidget(m_forgotPassword, 0, Qt::AlignHCenter);
    columnLayout->addWidget(panel(form));

    auto* hint = new QLabel("Sign in with the account you use in the Kelvara mobile app.");
    hint->setProperty("role", "muted");
    hint->setWordWrap(true);
    hint->setAlignment(Qt::AlignHCenter);
    columnLayout->addWidget(hint);
    m_version = new QLabel;
    m_version->setObjectName("loginVersion");
    m_version->setProperty("role", "muted");
    columnLayout->addWidget(m_version, 0, Qt::AlignHCenter);

    // Centred between stretches rather than by alignment: an aligned column's wrapped labels are
    // measured at the whole window's width, and at its own narrower width the form gets too little
    // height, which squeezed the fields instead of letting the screen scroll.
    auto* content = new QWidget;
    auto* centred = new QVBoxLayout(content);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(column);
    row->addStretch(1);
    centred->addStretch(1);
    centred->addLayout(row);
    centred->addStretch(1);
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setWidget(content);
    scroll->setFocusPolicy(Qt::NoFocus);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(scroll);

    setTabOrder(m_email, m_password);
    setTabOrder(m_password, visibility);
    setTabOrder(visibility, m_challenge);
    setTabOrder(m_challenge, m_signIn);
    setTabOrder(m_signIn, m_forgotPassword);

    connect(m_signIn, &QPushButton::clicked, this, [this] { detach(signIn()); });
    connect(m_forgotPassword, &QPushButton::clicked, this, [this] { detach(resetPassword()); });
    connect(m_password, &QLineEdit::returnPressed, this, [this] {
        if (loginView(inputs()).enterSignsIn) {
            detach(signIn());
        }
    });
    connect(&m_account, &AuthSessionService::changed, this, &LoginScreen::refresh);
    refresh();
}

LoginInputs LoginScreen::inputs() const {
    return {.busy = m_account.busy(),
            .pendingSignInStep = m_account.pendingSignInStep(),
            .lastError = m_account.lastError(),
            .lastErrorReason = m_account.lastErrorReason(),
            .passwordHidden = m_passwordHidden};
}

void LoginScreen::refresh() {
    const LoginView view = loginView(inputs());
    m_credentials->setVisible(view.credentialsVisible);
    m_verification->setVisible(!view.credentialsVisible);
    m_password->setEchoMode(view.passwordMasked ? QLineEdit::Password : QLineEdit::Normal);
    const QString visibilityText = view.passwordMasked ? "Show password" : "Hide password";
    m_visibility->setIcon(eyeIcon(!view.passwordMasked));
    m_visibility->setText(visibilityText);
    m_visibility->setToolTip(visibilityText);
    m_challenge->setEchoMode(view.challengeMasked ? QLineEdit::Password : QLineEdit::Normal);
    m_error->setVisible(view.error.has_value());
    const QString error = QString::fromStdString(view.error.value_or(""));
    m_error->setText(error);
    m_error->setAccessibleName(error);
    m_signIn->setText(QString::fromStdString(view.mainButtonText));
    m_signIn->setAccessibleName(m_signIn->text());
    m_signIn->setEnabled(view.mainButtonEnabled);
    m_forgotPassword->setEnabled(view.forgotPasswordEnabled);
    m_version->setText(QString::fromStdString(m_account.logger().identity().display()));
}

void LoginScreen::togglePasswordHidden() {
    m_passwordHidden = !m_passwordHidden;
    refresh();
}

QCoro::Task<> LoginScreen::signIn() {
    const QPointer<LoginScreen> self(this);
    AuthSessionService& account = m_account;
    const bool verifying = account.pendingSignInStep().has_value();
    std::string email = m_email->text().toStdString();
    std::string password = m_password->text().toStdString();
    std::string answer = trimmed(m_challenge->text().toStdString());
    // Masked wherever they might be written while the sign-in runs, whatever text carries them.
    const HeldSecret typedPassword(password);
    const HeldSecret typedAnswer(answer);
    try {
        if (!account.initialized()) {
            auto initializeTask = account.initialize();
            co_await std::move(initializeTask);
        }
        if (verifying) {
            auto confirmSignInTask = account.confirmSignIn(std::move(answer));
            co_await std::move(confirmSignInTask);
        } else {
            auto signInTask = account.signIn(std::move(email), std::move(password));
            co_await std::move(signInTask);
        }
    } catch (...) {
        // The session keeps the failure as its last error, which the screen shows.
    }
    if (self) {
        self->refresh();
    }
}

QCoro::Task<> LoginScreen::resetPassword() {
    auto* dialog = new ResetPasswordDialog(m_account, m_email->text(), this);
    Deferred<> closed;
    connect(dialog, &QDialog::finished, dialog, [closed]() mutable { closed.resolve(); });
    // The screen may go (a restored session) while the dialog is open; it takes the dialog along.
    connect(dialog, &QObject::destroyed, [closed]() mutable { closed.resolve(); });
    const QPointer<ResetPasswordDialog> guard(dialog);
    dialog->open();
    co_await closed;
    if (guard) {
        guard->deleteLater();
    }
}

} // namespace kelvara
