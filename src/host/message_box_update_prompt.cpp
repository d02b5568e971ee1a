/*
 * Shows the update framework's questions and notices as message boxes over the main window that
 * never block the event loop, and shows the outcome of the last update install once. Every box
 * goes through openBox, which makes it plain text, has it delete itself on close and opens it
 * without waiting. An update offer is answered through a Deferred that the box's finished signal
 * or its destruction resolves, and the coroutine awaits that. While another instance holds the
 * preferences' lock, the outcome is taken again by single-shot timers spaced kOutcomeRetryInterval
 * apart.
 */
#include "host/message_box_update_prompt.h"

#include "core/deferred.h"
#include "host/update_relaunch.h"

#include <QMessageBox>
#include <QTimer>

namespace kelvara {
namespace {

constexpr char kTitle[] = "Software update";
/// Another instance holds the preferences' lock for milliseconds; a hung one is not waited for.
constexpr std::chrono::seconds kOutcomeRetryInterval{1};
// Counts the first try in showLastUpdateOutcome, so at most 29 timed retries follow it, about 29
// seconds in all.
constexpr int kOutcomeAttempts = 30;

QMessageBox* openBox(QWidget* parent, QMessageBox::Icon icon, const std::string& text,
                     QMessageBox::StandardButtons buttons) {
    auto* box = new QMessageBox(icon, kTitle, QString::fromStdString(text), buttons, parent);
    // Versions, names and dpkg's words come from outside: never read as markup.
    box->setTextFormat(Qt::PlainText);
    // The box owns itself from here: closing it frees it, so callers must not keep the pointer
    // past that.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
    return box;
}

std::string offerText(const UpdateOffer& offer) {
    // An empty shortVersion falls back to the full version string.
    const auto& version = offer.update.shortVersion.empty() ? offer.update.version : offer.update.shortVersion;
    return offer.appName + " " + version + " is available (you have " + offer.currentVersion +
           "). Download and install it now? " + offer.appName + " closes while the update installs.";
}

/// Takes the outcome again later, while another instance holds the lock; an outcome that cannot be
/// read then stays kept for the next start.
void retryLastUpdateOutcome(QWidget* parent, const PreferenceStore& preferences, const std::filesystem::path& record,
                            int attemptsLeft) {
    if (attemptsLeft <= 0) {
        return;
    }
    // With parent as the timer's context, a window destroyed before the timer fires cancels the
    // retry. The store is copied into the lambda because the caller's reference may be gone by
    // then.
    QTimer::singleShot(kOutcomeRetryInterval, parent,
                       [parent, store = PreferenceStore(preferences), record, attemptsLeft]() mutable {
                           // A retry has no caller to report to, so its read errors are dropped
                           // and the outcome stays kept.
                           try {
                               const auto outcome = takeUpdateOutcome(store, record);
                               if (outcome.lockBusy) {
                                   retryLastUpdateOutcome(parent, store, record, attemptsLeft - 1);
                               } else if (outcome.text) {
                                   openBox(parent, QMessageBox::Information, *outcome.text, QMessageBox::Ok)
                                       ->setObjectName("updateOutcome");
                               }
                           } catch (const Error&) {}
                       });
}

} // namespace

QCoro::Task<bool> MessageBoxUpdatePrompt::offerUpdate(UpdateOffer offer) {
    Deferred<bool> answer;
    auto* box = openBox(m_parent, QMessageBox::Question, offerText(offer), QMessageBox::Yes | QMessageBox::No);
    // With the box as context, this connection ends with the box.
    QObject::connect(box, &QMessageBox::finished, box,
                     [answer](int result) mutable { answer.resolve(result == QMessageBox::Yes); });
    // Resolves the answer to false when the box goes away with its window, so the awaiting
    // coroutine still gets an answer.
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

QMessageBox* showLastUpdateOutcome(QWidget* parent, PreferenceStore& preferences, const std::filesystem::path& record) {
    const auto outcome = takeUpdateOutcome(preferences, record);
    if (outcome.lockBusy) {
        // Schedules the retries, and this call still goes on to show whatever text came back.
        retryLastUpdateOutcome(parent, preferences, record, kOutcomeAttempts - 1);
    }
    if (!outcome.text) {
        return nullptr;
    }
    auto* box = openBox(parent, QMessageBox::Information, *outcome.text, QMessageBox::Ok);
    box->setObjectName("updateOutcome");
    return box;
}

} // namespace kelvara
