#pragma once

#include <QFont>
#include <QPalette>
#include <QString>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

class QWidget;

namespace kelvara::test {

/// How long a step waits for a control to become usable: generous, since a loaded machine or a
/// slow keychain can keep a button disabled for seconds, and a wait that is met returns at once.
inline constexpr std::chrono::milliseconds kControlReadyWait{30000};

/// How long a window test waits for an outcome of the window's own work (QTest::qWaitFor and the
/// QTRY_ macros take milliseconds).
inline constexpr int kWaitMs = 10000;

/// Waits until `control` is visible and enabled, then clicks it as a user would. A click on a
/// disabled control is silently lost, so a control that stays unusable is a test failure naming it.
void clickWhenReady(QWidget* control, std::chrono::milliseconds wait = kControlReadyWait);

/// The same for the control named `name` below `root`, which may appear only later.
void clickWhenReady(QWidget* root, const char* name, std::chrono::milliseconds wait = kControlReadyWait);

/// Chooses `item` in the combo box `name` below `root` as a user would (the activation signal
/// included), once the box is enabled and lists it; a test failure when it does not within `wait`.
void chooseItem(QWidget* root, const char* name, const QString& item,
                std::chrono::milliseconds wait = kControlReadyWait);

/// Lets every level of `window` take its pending layout requests. A level asks for its layout only
/// once the level inside it has been laid out, one turn of the event loop later, so a change deep
/// inside the window (a label that grows) takes as many turns as there are levels above it.
void settleLayout(QWidget* window);

/// The program's theme while it lives: its style, palette, font and style sheet, for a test of how
/// the window looks and lays out as users see it; the other tests keep the toolkit's own look.
class ProgramTheme {
public:
    ProgramTheme();
    ~ProgramTheme();
    ProgramTheme(const ProgramTheme&) = delete;
    ProgramTheme& operator=(const ProgramTheme&) = delete;

private:
    QString m_styleSheet;
    QPalette m_palette;
    QFont m_font;
    QString m_style;
};

/// The fields and buttons shown below `root` that are lower than they ask to be, each as "<name>
/// is <height> px high of <wanted>": on a small screen a page scrolls instead.
std::vector<std::string> squeezedControls(QWidget* root);

/// Saves a picture of `window` as `file` once its layout has settled, so that it shows the state as
/// laid out; a test failure when it cannot be saved.
void saveScreenshot(QWidget* window, const std::filesystem::path& file);

} // namespace kelvara::test
