#pragma once

#include <functional>

class QApplication;
class QWidget;

// The entry points of the app library (libkelvara_app.so in data/, found through the program's run
// path), declared here because the host does not include the application's headers. They must
// match app/app_entry.h: C++ linkage turns a difference in their parameters into a link error, but
// return types are not part of a function's symbol, so the bench test includes both headers, where
// any difference is a compile error.
namespace kelvara {
QApplication* createDesktopApplication(int& argc, char** argv);
void runDesktopApplication(QWidget* window, std::function<void()> contentReady);
} // namespace kelvara
