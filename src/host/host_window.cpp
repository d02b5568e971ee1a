#include "host/host_window.h"

#include "core/deployment_settings.h"
#include "host/message_box_update_prompt.h"

#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

#include <cstdio>

namespace kelvara {
namespace {

// The host has no log of its own (the application's logger lives in the app library): its few
// update lines go to standard error.
void logToConsole(const std::string& line) {
    std::fprintf(stderr, "Software updates: %s\n", line.c_str());
}

} // namespace

HostWindow::HostWindow() : m_content(new QWidget(this)) {
    setWindowTitle(kTitle);
    resize(kWidth, kHeight);
    m_content->setObjectName("hostContent");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_content);
    m_updater = std::make_unique<AppcastUpdater>(
        AppcastUpdaterOptions{.prompt = std::make_shared<MessageBoxUpdatePrompt>(this), .log = logToConsole});
    m_updateChannel = std::make_unique<SoftwareUpdateChannel>(
        *m_updater, SoftwareUpdateSettings::ofThisBuild(DeploymentSettings::load()), this,
        SoftwareUpdateChannelOptions{.log = logToConsole});
}

HostWindow::~HostWindow() {
    m_updateChannel.reset();
    m_updater.reset();
    delete m_content;
}

QRect HostWindow::placementWithin(const QRect& available) {
    const QSize room(std::max(0, available.width() - 2 * kOrigin), std::max(0, available.height() - 2 * kOrigin));
    return {available.topLeft() + QPoint(kOrigin, kOrigin), QSize(kWidth, kHeight).boundedTo(room)};
}

bool HostWindow::opensMaximizedWithin(const QRect& available) {
    return placementWithin(available).size() != QSize(kWidth, kHeight);
}

void HostWindow::showContent() {
    layout()->activate();
    const QScreen* shownOn = screen();
    if (shownOn) {
        const QRect placed = placementWithin(shownOn->availableGeometry());
        resize(placed.size());
        // A window's position is its frame's (setGeometry would put the client there and the
        // window manager's title bar above it, off the screen's top).
        move(placed.topLeft());
    }
    // Where there is no window manager to maximise it, the window keeps the placement above.
    if (shownOn && opensMaximizedWithin(shownOn->availableGeometry())) {
        showMaximized();
    } else {
        show();
        m_awaitingFrame = !fitFrame();
    }
    try {
        PreferenceStore preferences = PreferenceStore::program();
        showLastUpdateOutcome(this, preferences);
    } catch (const Error& error) {
        logToConsole(std::string("the last update's outcome cannot be read: ") + error.what());
    }
}

void HostWindow::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    // The window manager moves the window into the frame it makes for it, and the toolkit learns
    // the frame's size from it then.
    if (m_awaitingFrame) {
        m_awaitingFrame = !fitFrame();
    }
}

bool HostWindow::fitFrame() {
    const QScreen* shownOn = screen();
    const QRect frame = frameGeometry();
    if (!shownOn || frame == geometry()) {
        return false;
    }
    if (!shownOn->availableGeometry().contains(frame)) {
        showMaximized();
    }
    return true;
}

} // namespace kelvara
