/*
 * Builds the test page's window-modal questions: consent to prepare the vehicle network, and a
 * choice among several connected vehicles. Each dialog deletes itself on close and is awaited
 * through `answerOf`. That helper turns the finish code into a coroutine result, and a stop signal
 * or `kAnswerLimit` closes the dialog unanswered. With no parent widget, both questions answer no
 * at once without showing anything.
 */
#include "app/rapid_test_page_dialogs.h"

#include "app/view_helpers.h"
#include "core/async.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace kelvara {
namespace {

/// Vehicle choices finish the dialog with this code plus their index.
constexpr int kFirstChoice = 100;
// Fixed width of the consent text; its scroll area is 24 wider to leave room for margins.
constexpr int kConsentWidth = 480;

// `WA_DeleteOnClose` makes each dialog single-use, so every question builds a new one.
QDialog* makeDialog(QWidget* parent, const char* name, const QString& title) {
    auto* dialog = new QDialog(parent);
    dialog->setObjectName(name);
    dialog->setWindowTitle(title);
    dialog->setAccessibleName(title);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    return dialog;
}

// Auto-default is off, so a focused button does not become the dialog's default.
QPushButton* dialogButton(const QString& label, const char* name) {
    auto* button = new QPushButton(label);
    button->setObjectName(name);
    button->setAccessibleName(label);
    button->setAutoDefault(false);
    return button;
}

/// Opens `dialog` and gives the code it finished with; a stop, the answer limit or the dialog
/// going away give QDialog::Rejected.
[[nodiscard]] QCoro::Task<int> answerOf(QDialog* dialog, CancelSignal stop) {
    // The answer comes from `finished`, or is Rejected from `destroyed` when the dialog goes away
    // first.
    Deferred<int> answer;
    QObject::connect(dialog, &QDialog::finished, dialog, [answer](int code) mutable { answer.resolve(code); });
    QObject::connect(dialog, &QObject::destroyed, [answer]() mutable { answer.resolve(int(QDialog::Rejected)); });
    const QPointer<QDialog> guarded(dialog);
    // Guarded with `QPointer`, because the stop signal can fire after the dialog has been deleted.
    const auto closeUnanswered = [guarded] {
        if (guarded) {
            guarded->reject();
        }
    };
    QTimer::singleShot(RapidTestPageDialogBoxes::kAnswerLimit, dialog, closeUnanswered);
    const auto stopped = stop.onFire(closeUnanswered);
    // `open` shows the dialog window-modally and returns at once; the coroutine waits on the
    // answer instead.
    dialog->open();
    const int code = co_await answer;
    co_return code;
}

QWidget* consentContent(const NetworkConsentText& text) {
    auto* content = new QWidget;
    content->setFixedWidth(kConsentWidth);
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    // The four paragraphs come in this order, with the details hidden below behind a toggle.
    for (const std::string* line : {&text.intro, &text.adapter, &text.approval, &text.next}) {
        layout->addWidget(selectableText(QString::fromStdString(*line)));
    }
    auto* toggle = new QToolButton;
    toggle->setObjectName("connectionDetailsToggle");
    toggle->setText("Connection details");
    toggle->setAccessibleName("Connection details");
    toggle->setCheckable(true);
    toggle->setArrowType(Qt::RightArrow);
    toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toggle->setFocusPolicy(Qt::StrongFocus);
    auto* details = selectableText(QString::fromStdString(text.details));
    details->setObjectName("connectionDetails");
    details->hide();
    // The toggle shows or hides the details and turns its arrow down while they are open.
    QObject::connect(toggle, &QToolButton::toggled, details, [toggle, details](bool open) {
        details->setVisible(open);
        toggle->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    });
    layout->addWidget(toggle, 0, Qt::AlignLeft);
    layout->addWidget(details);
    return content;
}

} // namespace

QCoro::Task<bool> RapidTestPageDialogBoxes::approveNetworkPreparation(NetworkConsentText text, CancelSignal stop) {
    if (!m_parent) {
        co_return false;
    }
    QDialog* dialog = makeDialog(m_parent, "networkPreparationDialog", "Prepare the vehicle connection");
    auto* layout = new QVBoxLayout(dialog);
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(consentContent(text));
    scroll->setMinimumWidth(kConsentWidth + 24);
    layout->addWidget(scroll);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = dialogButton("Cancel", "cancelNetworkPreparation");
    auto* approve = dialogButton("Prepare and start test", "approveNetworkPreparation");
    approve->setProperty("role", "primary");
    buttons->addWidget(cancel);
    buttons->addWidget(approve);
    layout->addLayout(buttons);
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    // Only Accept yields Accepted; Cancel, a stop or the time limit give Rejected, which reads as
    // no.
    QObject::connect(approve, &QPushButton::clicked, dialog, &QDialog::accept);
    auto answering = answerOf(dialog, std::move(stop));
    const int code = co_await std::move(answering);
    co_return code == QDialog::Accepted;
}

QCoro::Task<std::optional<std::size_t>> RapidTestPageDialogBoxes::chooseConnectedVehicle(std::vector<std::string> vins,
                                                                                         CancelSignal stop) {
    if (!m_parent) {
        co_return std::nullopt;
    }
    QDialog* dialog = makeDialog(m_parent, "vehicleChoiceDialog", "Select the connected vehicle");
    auto* layout = new QVBoxLayout(dialog);
    for (std::size_t i = 0; i < vins.size(); ++i) {
        // An empty VIN still gets a button, labelled so the user can pick it.
        const QString vin = QString::fromStdString(vins[i].empty() ? "VIN not reported" : vins[i]);
        auto* option = dialogButton(vin, "");
        option->setObjectName(QString("vehicleChoice%1").arg(i));
        // Each button finishes with 100 plus its index, so the third VIN finishes with 102, which
        // maps back to index 2.
        const int code = kFirstChoice + static_cast<int>(i);
        QObject::connect(option, &QPushButton::clicked, dialog, [dialog, code] { dialog->done(code); });
        layout->addWidget(option);
    }
    auto answering = answerOf(dialog, std::move(stop));
    const int code = co_await std::move(answering);
    // Rejected (0) from a stop, the limit or a close, or any code outside 100 to 99 plus the
    // count, gives no choice.
    if (code < kFirstChoice || static_cast<std::size_t>(code - kFirstChoice) >= vins.size()) {
        co_return std::nullopt;
    }
    co_return static_cast<std::size_t>(code - kFirstChoice);
}

} // namespace kelvara
