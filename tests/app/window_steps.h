#pragma once

#include <QString>

#include <chrono>
#include <filesystem>

class QWidget;

namespace kelvara::test {

/// How long a step waits for a control to become usable: generous, since a loaded machine or a
/// slow keychain can keep a button disabled for seconds, and a wait that is met returns at once.
inline constexpr std::chrono::milliseconds kControlReadyWait{30000};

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

/// Saves a picture of `window` as `file` once its layout has settled, so that it shows the state as
/// laid out; a test failure when it cannot be saved.
void saveScreenshot(QWidget* window, const std::filesystem::path& file);

} // namespace kelvara::test
