#include "app/desktop_integration.h"

#include "core/deferred.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QUrl>

namespace kelvara {

[[nodiscard]] QCoro::Task<int> showDialog(QDialog* dialog) {
    Deferred<int> closed;
    QObject::connect(dialog, &QDialog::finished, dialog, [closed](int result) mutable { closed.resolve(result); });
    QObject::connect(dialog, &QObject::destroyed, [closed]() mutable { closed.resolve(QDialog::Rejected); });
    const QPointer<QDialog> guard(dialog);
    dialog->open();
    const int result = co_await closed;
    if (guard) {
        guard->deleteLater();
    }
    co_return result;
}

void SystemDesktopIntegration::copyText(const QString& text) {
    QGuiApplication::clipboard()->setText(text);
}

bool SystemDesktopIntegration::openUrl(const QString& url) {
    return QDesktopServices::openUrl(QUrl(url, QUrl::StrictMode));
}

QCoro::Task<std::optional<std::filesystem::path>> SystemDesktopIntegration::chooseSavePath(QString suggestedName) {
    auto* dialog = new QFileDialog(m_dialogParent);
    dialog->setObjectName("savePdfDialog");
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setNameFilter("PDF report (*.pdf)");
    dialog->setDefaultSuffix("pdf");
    dialog->selectFile(suggestedName);
    const QPointer<QFileDialog> guard(dialog);
    auto showDialogTask = showDialog(dialog);
    const int result = co_await std::move(showDialogTask);
    if (result != QDialog::Accepted || !guard || guard->selectedFiles().isEmpty()) {
        co_return std::nullopt;
    }
    co_return std::filesystem::path(guard->selectedFiles().first().toStdString());
}

QCoro::Task<bool> SystemDesktopIntegration::confirm(ConfirmQuestion question) {
    auto* box = new QMessageBox(QMessageBox::Question, question.title, question.text, QMessageBox::NoButton,
                                m_dialogParent);
    box->setObjectName("confirmDialog");
    auto* cancel = box->addButton(question.cancelLabel, QMessageBox::RejectRole);
    auto* accept = box->addButton(question.acceptLabel, QMessageBox::AcceptRole);
    box->setDefaultButton(cancel);
    const QPointer<QMessageBox> guard(box);
    const QPointer<QPushButton> acceptButton(accept);
    auto showDialogTask = showDialog(box);
    (void)co_await std::move(showDialogTask);
    co_return (guard && acceptButton && guard->clickedButton() == acceptButton.data());
}

} // namespace kelvara
