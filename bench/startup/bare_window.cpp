// The baseline of the start-up benchmark: a Qt Widgets window with one label, nothing else.
#include <QApplication>
#include <QLabel>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QLabel window("Kelvara");
    window.setWindowTitle("Bare window");
    window.resize(1280, 720);
    window.show();
    return application.exec();
}
