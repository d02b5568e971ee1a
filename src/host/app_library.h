#pragma once

#include <functional>

class QApplication;
class QWidget;

// The application library's entry points (libkelvara_app.so in data/, found through the
// program's run path). The library defines them in the same form in its app_entry.h; the host
// does not include the application's headers, and C++ linkage turns any drift into a link error.
namespace kelvara {

/// The process's QApplication, themed; the caller owns it.
QApplication* createDesktopApplication(int& argc, char** argv);

/// Starts the application in `window`; `contentReady` runs once the first screen is in it.
void runDesktopApplication(QWidget* window, std::function<void()> contentReady);

} // namespace kelvara
