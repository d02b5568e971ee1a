// host_window_runner
//
// Shows the program's main window on the display that DISPLAY names, as the program does once its
// first screen is in it, and keeps it open until the test that started it ends it.
#include "host/host_window.h"

#include <QApplication>

int main(int argc, char** argv) {
    const QApplication application(argc, argv);
    kelvara::HostWindow window;
    window.showContent();
    return QApplication::exec();
}
