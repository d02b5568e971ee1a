#include "app/account_page.h"

#include "app/account_page_view.h"
#include "app/desktop_integration.h"
#include "app/diagnostic_actions.h"
#include "app/page_parts.h"
#include "app/shell_controller.h"
#include "app/view_helpers.h"
#include "app/voucher_dialog.h"
#include "cloud/auth_session_service.h"
#include "cloud/diagnostic_upload_service.h"
#include "core/async.h"
#include "journal/logger_service.h"
#include "platform/update/software_updates.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace kelvara {
namespace {

QString text(const std::string& value) {
    return QString::fromStdString(value);
}

QLabel* namedText(const char* objectName, const char* role = nullptr) {
    auto* label = selectableText({});
    label->setObjectName(objectName);
    if (role) {
        label->setProperty("role", role);
    }
    return label;
}

void setText(QLabel* label, const QString& value) {
    label->setText(value);
    label->setAccessibleName(value);
}

QFrame* namedNotice(const char* objectName, const QString& value, NoticeTone tone) {
    auto* box = notice(value, tone);
    box->setObjectName(objectName);
    return box;
}

} // namespace

AccountPage::AccountPage(ShellController& controller, DesktopIntegration& desktop, QWidget* parent)
    : QWidget(parent), m_controller(controller), m_desktop(desktop) {
    setObjectName("page-2");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(20);
    layout->addWidget(heading("Account", "Your Kelvara account and test balance."));
    layout->addWidget(makeUpdatesPanel());
    layout->addWidget(makeAccountPanel());
    layout->addWidget(makeSupportPanel());
    layout->addStretch(1);

    connect(&controller, &ShellController::stateChanged, this, &AccountPage::refresh);
    connect(&controller.account(), &AuthSessionService::changed, this, &AccountPage::refresh);
    connect(&controller.updates(), &SoftwareUpdates::changed, this, &AccountPage::refresh);
    refresh();
}

QWidget* AccountPage::makeUpdatesPanel() {
    auto* content = new QVBoxLayout;
    content->setSpacing(12);
    content->addWidget(sectionTitle("Software updates"));
    m_version = namedText("appVersion");
    content->addWidget(m_version);
    content->addWidget(selectableText(account_text::kUpdatesNote));
    m_automatic = new QCheckBox("Check automatically");
    m_automatic->setObjectName("automaticUpdates");
    m_automatic->setAccessibleName("Check automatically");
    content->addWidget(m_automatic);
    m_updateMessage = namedNotice("updateMessage", {}, NoticeTone::warning);
    content->addWidget(m_updateMessage);
    m_checkUpdates = namedButton("checkForUpdates", "Check for updates");
    content->addWidget(m_checkUpdates, 0, Qt::AlignLeft);
    // The box flips itself when clicked; the update client's setting decides what it shows.
    connect(m_automatic, &QCheckBox::clicked, this, [this](bool checked) {
        detach(m_controller.updates().setAutomatic(checked));
        refresh();
    });
    connect(m_checkUpdates, &QPushButton::clicked, this, [this] { m_controller.checkForUpdates(); });
    return panel(content, "updatesPanel");
}

QWidget* AccountPage::makeAccountPanel() {
    auto* content = new QVBoxLayout;
    content->setSpacing(8);
    m_company = namedText("accountCompany", "section");
    m_email = namedText("accountEmail");
    m_locale = namedText("accountLocale", "muted");
    content->addWidget(m_company);
    content->addWidget(m_email);
    content->addWidget(m_locale);

    m_voucher = new QWidget;
    m_voucher->setObjectName("voucherSection");
    auto* voucher = new QVBoxLayout(m_voucher);
    voucher->setContentsMargins(0, 8, 0, 0);
    m_balance = namedText("voucherBalance");
    voucher->addWidget(m_balance);
    m_refreshBalance = namedButton("refreshBalance", "Refresh test balance");
    m_redeem = namedButton("redeemVoucher", "Redeem voucher");
    voucher->addLayout(buttonRow({m_refreshBalance, m_redeem}));
    content->addWidget(m_voucher);

    connect(m_refreshBalance, &QPushButton::clicked, this, [this] {
        AuthSessionService& account = m_controller.account();
        detach(m_controller.action([&account] { return account.refreshVoucherBalance(); }));
    });
    connect(m_redeem, &QPushButton::clicked, this, [this] { detach(redeemVoucher()); });
    return panel(content, "accountPanel");
}

QWidget* AccountPage::makeSupportPanel() {
    auto* content = new QVBoxLayout;
    content->setSpacing(12);
    content->addWidget(sectionTitle("Support"));
    m_platform = namedText("supportPlatform", "muted");
    content->addWidget(m_platform);
    content->addWidget(selectableText(account_text::kSupportNote));
    m_storageError = namedNotice("storageError", account_text::kStorageError, NoticeTone::error);
    m_sizeWarning = namedNotice("unsentSizeWarning", account_text::kSizeWarning, NoticeTone::warning);
    m_pendingLine = namedText("pendingUploads");
    m_uploadWarning = namedNotice("uploadWarning", account_text::kUploadWarning, NoticeTone::warning);
    m_diagnosticActions = new DiagnosticActions(m_controller, m_desktop);
    for (QWidget* part : {static_cast<QWidget*>(m_storageError), static_cast<QWidget*>(m_sizeWarning),
                          static_cast<QWidget*>(m_pendingLine), static_cast<QWidget*>(m_uploadWarning),
                          static_cast<QWidget*>(m_diagnosticActions)}) {
        content->addWidget(part);
    }
    return panel(content, "supportPanel");
}

void AccountPage::refresh() {
    const bool busy = m_controller.windowBusy();
    const SoftwareUpdates& updates = m_controller.updates();
    setText(m_version, text(m_controller.account().logger().identity().display()));
    m_automatic->setChecked(updates.automatic());
    m_automatic->setEnabled(!busy);
    m_updateMessage->setVisible(updates.message().has_value());
    setNoticeText(m_updateMessage, text(updates.message().value_or("")));
    m_checkUpdates->setEnabled(!busy);

    const AuthSessionService& account = m_controller.account();
    setText(m_company, text(account.companyName()));
    setText(m_email, text(account.email()));
    setText(m_locale, text(account.locale()));
    m_voucher->setVisible(account.voucherCustomer());
    setText(m_balance, text(remainingTestsLine(account.voucherBalance())));
    m_refreshBalance->setEnabled(!busy);
    m_redeem->setEnabled(!busy);
    refreshSupport(busy);
}

void AccountPage::refreshSupport(bool busy) {
    const LoggerService& logger = m_controller.account().logger();
    const DiagnosticUploadService* uploads = m_controller.uploads().get();
    setText(m_platform, text(supportPlatformLine()));
    m_storageError->setVisible(logger.storageError().has_value());
    m_sizeWarning->setVisible(uploads && showsUnsentSizeWarning(uploads->pendingBytes()));
    m_pendingLine->setVisible(uploads != nullptr);
    setText(m_pendingLine, text(pendingUploadLine(uploads ? uploads->pendingUploadCount() : 0)));
    m_uploadWarning->setVisible(uploads && uploads->lastError().has_value());
    m_diagnosticActions->refresh(busy);
}

QCoro::Task<> AccountPage::redeemVoucher() {
    const QPointer<AccountPage> self(this);
    auto* dialog = new VoucherDialog(this);
    const QPointer<VoucherDialog> guard(dialog);
    auto showDialogTask = showDialog(dialog);
    const int result = co_await std::move(showDialogTask);
    if (!self || !guard || result != QDialog::Accepted) {
        co_return;
    }
    std::string code = guard->code().toStdString();
    AuthSessionService& account = m_controller.account();
    auto run = m_controller.action([&account, code] { return account.redeemVoucher(code); });
    co_await std::move(run);
}

} // namespace kelvara
