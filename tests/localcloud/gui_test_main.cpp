#include "kit/openssl_thread_state.h"

#include <QGuiApplication>

#include <gtest/gtest.h>

// The report renderer draws with fonts, which need a GUI application (on the offscreen platform).
int main(int argc, char** argv) {
    kelvara::test::keepOpenSslUntilThreadsEnd();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
