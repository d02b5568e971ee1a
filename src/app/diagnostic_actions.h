#pragma once

#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <string>

class QFrame;
class QPushButton;

namespace kelvara {

class DesktopIntegration;
class ShellController;

/// The reference offered to support: the last sent one, else the current test's, else the upload
/// queue's latest; empty when none exists.
std::string offeredSupportReference(ShellController& controller);

/// The support notices and buttons, wherever the user is asked to send diagnostics: the result of
/// the last sending, its failure, "Copy support reference" and "Send diagnostics" (area "support").
class DiagnosticActions final : public QWidget {
    Q_OBJECT
public:
    DiagnosticActions(ShellController& controller, DesktopIntegration& desktop, QWidget* parent = nullptr);

    /// Redraws from the window's state; `busy` is the window's busy flag.
    void refresh(bool busy);

private:
    [[nodiscard]] static QCoro::Task<> sendDiagnostics(QPointer<ShellController> controller);

    ShellController& m_controller;
    DesktopIntegration& m_desktop;
    QFrame* m_message{nullptr};
    QFrame* m_error{nullptr};
    QPushButton* m_copyReference{nullptr};
    QPushButton* m_send{nullptr};
};

} // namespace kelvara
