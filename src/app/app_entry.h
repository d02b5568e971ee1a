#pragma once

#include <functional>

class QApplication;
class QWidget;

// The entry points through which the host program runs the application library. The host declares
// them again in host/app_library.h, since it does not include the application's headers; the bench
// test includes both, so that any difference between the two is a compile error.
namespace kelvara {

/// The toolkit's initialisation: the process's one QApplication, themed, owned by the caller.
QApplication* createDesktopApplication(int& argc, char** argv);

/// Starts the application in `window`; `contentReady` runs once the root view is in it, so the
/// host shows the window with its first frame drawn.
void runDesktopApplication(QWidget* window, std::function<void()> contentReady);

} // namespace kelvara
