#include "host/update_dialogs.h"

#include "core/deferred.h"

#include <QMessageBox>
#include <QPushButton>

namespace kelvara {
namespace {

QMessageBox* messageBox(QWidget* window, QMessageBox::Icon icon, const QString& title, const QString& text) {
    auto* box = new QMessageBox(icon, title, text, QMessageBox::NoButton, window);
    box->setAttribute(Qt::WA_DeleteOnClose);
    return box;
}

void showNotice(QWidget* window, QMessageBox::Icon icon, const QString& text) {
    auto* box = messageBox(window, icon, "Software update", text);
    box->addButton(QMessageBox::Ok);
    box->open();
}

} // namespace

QCoro::Task<bool> UpdateDialogs::offerUpdate(UpdateOffer offer) {
    const QString version = QString::fromStdString(offer.update.shortVersion.empty() ? offer.update.version
                                                                                     : offer.update.shortVersion);
    const QString name = QString::fromStdString(offer.appName);
    auto* box = messageBox(m_window, QMessageBox::Question, "Software update",
                           QString("%1 %2 is available (you have %3). Install it now? %1 closes while the "
                                   "update installs and opens again afterwards.")
                               .arg(name, version, QString::fromStdString(offer.currentVersion)));
    auto* install = box->addButton("Install update", QMessageBox::AcceptRole);
    box->addButton("Later", QMessageBox::RejectRole);
    Deferred<bool> answer;
    QObject::connect(box, &QMessageBox::buttonClicked, box,
                     [answer, install](QAbstractButton* clicked) mutable { answer.resolve(clicked == install); });
    // Closed without a button (Escape, the window going): not now.
    QObject::connect(box, &QObject::destroyed, [answer]() mutable { answer.resolve(false); });
    box->open();
    co_return co_await answer;
}

void UpdateDialogs::showUpToDate(const std::string& appName) {
    showNotice(m_window, QMessageBox::Information,
               QString("%1 is up to date.").arg(QString::fromStdString(appName)));
}

void UpdateDialogs::showFailure(const std::string& text) {
    showNotice(m_window, QMessageBox::Warning, QString::fromStdString(text));
}

} // namespace kelvara
