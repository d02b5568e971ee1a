#pragma once

#include <functional>

class QApplication;
class QWidget;

// The entry points through which the host program runs the application library. The host's
// main.cpp declares them in the same form; both sides are one build, and C++ linkage makes any
// difference in their types a link error.
namespace kelvara {

/// The toolkit's initialisation: the process's one QApplication, themed, owned by the caller.
QApplication* createDesktopApplication(int& argc, char** argv);

/// Starts the application in `window`; `contentReady` runs once the root view is in it, so the
/// host shows the window with its first frame drawn.
void runDesktopApplication(QWidget* window, std::function<void()> contentReady);

} // namespace kelvara
