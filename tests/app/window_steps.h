#pragma once

#include <QString>

#include <filesystem>

class QWidget;

namespace kelvara::test {

/// Chooses `item` in the combo box `name` below `root` as a user would (the activation signal
/// included); a test failure when either is missing.
void chooseItem(QWidget* root, const char* name, const QString& item);

/// Saves a picture of `window` as `file`, after the pending layout requests, so that it shows the
/// state as laid out; a test failure when it cannot be saved.
void saveScreenshot(QWidget* window, const std::filesystem::path& file);

} // namespace kelvara::test
