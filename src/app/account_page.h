#pragma once

#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <string>

class QCheckBox;
class QFrame;
class QLabel;
class QPushButton;

namespace kelvara {

class DesktopIntegration;
class DiagnosticActions;
class ShellController;

/// The account page: software updates, the signed-in account with its test balance and voucher
/// redemption, and the support panel. Redrawn from the services on every change of the window's
/// state, the account session and the update client.
class AccountPage final : public QWidget {
    Q_OBJECT
public:
    AccountPage(ShellController& controller, DesktopIntegration& desktop, QWidget* parent = nullptr);

    /// The voucher dialog and, unless cancelled, the redemption.
    [[nodiscard]] QCoro::Task<> redeemVoucher();

private:
    QWidget* makeUpdatesPanel();
    QWidget* makeAccountPanel();
    QWidget* makeSupportPanel();
    void refresh();
    void refreshSupport(bool busy);

    ShellController& m_controller;
    DesktopIntegration& m_desktop;
    QLabel* m_version{nullptr};
    QCheckBox* m_automatic{nullptr};
    QFrame* m_updateMessage{nullptr};
    QPushButton* m_checkUpdates{nullptr};
    QLabel* m_company{nullptr};
    QLabel* m_email{nullptr};
    QLabel* m_locale{nullptr};
    QWidget* m_voucher{nullptr};
    QLabel* m_balance{nullptr};
    QPushButton* m_refreshBalance{nullptr};
    QPushButton* m_redeem{nullptr};
    QLabel* m_platform{nullptr};
    QFrame* m_storageError{nullptr};
    QFrame* m_sizeWarning{nullptr};
    QLabel* m_pendingLine{nullptr};
    QFrame* m_uploadWarning{nullptr};
    DiagnosticActions* m_diagnosticActions{nullptr};
};

} // namespace kelvara
