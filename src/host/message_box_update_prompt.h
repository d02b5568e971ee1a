#pragma once

#include "core/preference_store.h"
#include "host/update_outcome_record.h"
#include "platform/update/appcast_updater.h"

#include <QPointer>
#include <QWidget>

class QMessageBox;

namespace kelvara {

/// The update framework's dialogs as message boxes over the main window; none blocks the event loop.
class MessageBoxUpdatePrompt final : public UpdatePrompt {
public:
    explicit MessageBoxUpdatePrompt(QWidget* parent) : m_parent(parent) {}

    /// Yes installs; a box closed in any other way, or destroyed with its window, declines.
    [[nodiscard]] QCoro::Task<bool> offerUpdate(UpdateOffer offer) override;
    void showUpToDate(const std::string& appName) override;
    void showFailure(const std::string& text) override;

private:
    QPointer<QWidget> m_parent;
};

/// Shows the outcome of the last update install that `preferences` or root's `record` keeps, once,
/// in a box of plain text over `parent` that does not wait: the box, or none when no outcome is
/// kept or another instance holds the preferences' lock, in which case it is tried again later
/// and the box opens then. FileSystemError or FormatError when the preferences cannot be read or
/// changed.
QMessageBox* showLastUpdateOutcome(QWidget* parent, PreferenceStore& preferences,
                                   const std::filesystem::path& record = kUpdateOutcomeRecordFile);

} // namespace kelvara
