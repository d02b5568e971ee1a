#pragma once

#include "host/software_update_channel.h"
#include "platform/update/appcast_updater.h"

#include <QWidget>

#include <memory>

namespace kelvara {

/// The program's main window: "Kelvara Desktop" at 1280 × 720 logical pixels, or smaller on a
/// screen that has less room, hidden until the application has put its first screen in it. It
/// serves the software-update channel while it exists; on destruction the channel goes first
/// (ending the update framework), then the application's content.
class HostWindow final : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* kTitle = "Kelvara Desktop";
    static constexpr int kWidth = 1280;
    static constexpr int kHeight = 720;
    /// Where the window opens from the top left corner of the screen's available area.
    static constexpr int kOrigin = 10;

    /// The window's place on a screen whose area free of panels is `available`: at kOrigin from
    /// its corner, at most kWidth × kHeight, and inside it with kOrigin to spare on every side.
    static QRect placementWithin(const QRect& available);
    /// Whether the window opens maximised there: on a screen too small for its design size, where
    /// only the window manager knows how tall its frame is and can fit frame and window inside.
    /// On a larger screen it is maximised as well once the window manager has framed it, when the
    /// frame it reports (title bar and borders) does not fit there.
    static bool opensMaximizedWithin(const QRect& available);

    HostWindow();
    ~HostWindow() override;
    HostWindow(const HostWindow&) = delete;
    HostWindow& operator=(const HostWindow&) = delete;

    /// Where the application puts its screens.
    QWidget* content() const { return m_content; }
    /// Lays the content out and shows the window with it, inside the available area of its screen.
    void showContent();

protected:
    void moveEvent(QMoveEvent* event) override;

private:
    /// Maximises the window when the frame the window manager put around it leaves the available
    /// area of its screen; false while the window has no frame yet.
    bool fitFrame();

    QWidget* m_content{nullptr};
    /// Shown at its placement and not yet framed by the window manager.
    bool m_awaitingFrame{false};
    std::unique_ptr<AppcastUpdater> m_updater;
    std::unique_ptr<SoftwareUpdateChannel> m_updateChannel;
};

} // namespace kelvara
