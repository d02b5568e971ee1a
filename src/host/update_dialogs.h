#pragma once

#include "platform/update/appcast_updater.h"

#include <QPointer>
#include <QWidget>

namespace kelvara {

/// The update framework's questions and answers as message boxes over the main window. Each box
/// is opened, never run in a nested event loop.
class UpdateDialogs final : public UpdatePrompt {
public:
    explicit UpdateDialogs(QWidget* window) : m_window(window) {}

    [[nodiscard]] QCoro::Task<bool> offerUpdate(UpdateOffer offer) override;
    void showUpToDate(const std::string& appName) override;
    void showFailure(const std::string& text) override;

private:
    QPointer<QWidget> m_window;
};

} // namespace kelvara
