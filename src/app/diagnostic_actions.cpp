#include "app/diagnostic_actions.h"

#include "app/account_page_view.h"
#include "app/customer_presentation.h"
#include "app/desktop_integration.h"
#include "app/page_parts.h"
#include "app/rapid_test_page_controller.h"
#include "app/shell_controller.h"
#include "app/view_helpers.h"
#include "cloud/diagnostic_upload_service.h"
#include "core/async.h"
#include "core/error.h"

#include <QAccessible>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace kelvara {

std::string offeredSupportReference(ShellController& controller) {
    const auto* uploads = controller.uploads().get();
    return supportReferenceFor(controller.state().testPage.supportReference, controller.testPage().testId(),
                               uploads ? uploads->latestTestId() : std::nullopt);
}

DiagnosticActions::DiagnosticActions(ShellController& controller, DesktopIntegration& desktop, QWidget* parent)
    : QWidget(parent), m_controller(controller), m_desktop(desktop) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    m_message = notice({}, NoticeTone::information);
    m_message->setObjectName("supportMessage");
    layout->addWidget(m_message);
    m_error = feedback("Diagnostics need attention", {});
    m_error->setObjectName("supportError");
    layout->addWidget(m_error);
    m_copyReference = namedButton("copySupportReference", "Copy support reference");
    m_send = namedButton("sendDiagnostics", "Send diagnostics");
    layout->addLayout(buttonRow({m_copyReference, m_send}));

    connect(m_copyReference, &QPushButton::clicked, this, [this] {
        m_desktop.copyText(QString::fromStdString(offeredSupportReference(m_controller)));
        m_controller.message(account_text::kReferenceCopied);
    });
    connect(m_send, &QPushButton::clicked, this, [this] {
        const QPointer<ShellController> shell(&m_controller);
        detach(m_controller.action([shell] { return sendDiagnostics(shell); }, shell_area::kSupport));
    });
}

void DiagnosticActions::refresh(bool busy) {
    const ShellState& state = m_controller.state();
    const QString message = QString::fromStdString(state.testPage.supportMessage.value_or(""));
    const bool messageChanged = m_message->findChild<QLabel*>()->text() != message;
    m_message->setVisible(state.testPage.supportMessage.has_value());
    setNoticeText(m_message, message);
    if (messageChanged && state.testPage.supportMessage && isVisible()) {
        // Announced the way a live region is: screen readers read the new text at once.
        QAccessibleEvent event(m_message->findChild<QLabel*>(), QAccessible::NameChanged);
        QAccessible::updateAccessibility(&event);
    }
    const bool failed = state.actionError && state.area == shell_area::kSupport;
    m_error->setVisible(failed);
    setFeedbackMessage(m_error, QString::fromStdString(failed ? customerError(*state.actionError) : std::string()));
    m_copyReference->setVisible(!offeredSupportReference(m_controller).empty());
    m_send->setEnabled(!busy && m_controller.uploads() != nullptr);
}

QCoro::Task<> DiagnosticActions::sendDiagnostics(QPointer<ShellController> controller) {
    if (!controller || !controller->uploads()) {
        throw StateError(account_text::kNoQueue, ErrorReason::diagnosticStorage);
    }
    const std::shared_ptr<DiagnosticUploadService> uploads = controller->uploads();
    std::optional<std::string> testId = controller->testPage().testId();
    if (!testId) {
        testId = uploads->latestTestId();
    }
    auto sendSupportTask = uploads->sendSupport(std::move(testId));
    const DiagnosticSendResult result = co_await std::move(sendSupportTask);
    if (controller && controller->isShown()) {
        controller->setSupportResult(result.testId, diagnosticsSentMessage(result.uploaded));
    }
}

} // namespace kelvara
