#pragma once

#include "platform/update/appcast_updater.h"

#include <QPointer>
#include <QWidget>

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

} // namespace kelvara
