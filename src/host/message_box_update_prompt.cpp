#include "host/message_box_update_prompt.h"

#include "core/deferred.h"
#include "host/update_relaunch.h"

#include <QMessageBox>

namespace kelvara {
namespace {

constexpr char kTitle[] = "Software update";

QMessageBox* openBox(QWidget* parent, QMessageBox::Icon icon, const std::string& text,
                     QMessageBox::StandardButtons buttons) {
    auto* box = new QMessageBox(icon, kTitle, QString::fromStdString(text), buttons, parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
    return box;
}

std::string offerText(const UpdateOffer& offer) {
    const auto& version = offer.update.shortVersion.empty() ? offer.update.version : offer.update.shortVersion;
    return offer.appName + " " + version + " is available (you have " + offer.currentVersion +
           "). Download and install it now? " + offer.appName + " closes while the update installs.";
}

} // namespace

QCoro::Task<bool> MessageBoxUpdatePrompt::offerUpdate(UpdateOffer offer) {
    Deferred<bool> answer;
    auto* box = openBox(m_parent, QMessageBox::Question, offerText(offer), QMessageBox::Yes | QMessageBox::No);
    QObject::connect(box, &QMessageBox::finished, box,
                     [answer](int result) mutable { answer.resolve(result == QMessageBox::Yes); });
    QObject::connect(box, &QObject::destroyed, [answer]() mutable { answer.resolve(false); });
    const bool accepted = co_await answer;
    co_return accepted;
}

void MessageBoxUpdatePrompt::showUpToDate(const std::string& appName) {
    (void)openBox(m_parent, QMessageBox::Information, appName + " is up to date.", QMessageBox::Ok);
}

void MessageBoxUpdatePrompt::showFailure(const std::string& text) {
    (void)openBox(m_parent, QMessageBox::Warning, text, QMessageBox::Ok);
}

QMessageBox* showLastUpdateOutcome(QWidget* parent, PreferenceStore& preferences) {
    const auto outcome = takeUpdateOutcome(preferences);
    if (!outcome) {
        return nullptr;
    }
    auto* box = openBox(parent, QMessageBox::Information, *outcome, QMessageBox::Ok);
    box->setObjectName("updateOutcome");
    return box;
}

} // namespace kelvara
