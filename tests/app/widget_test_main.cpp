#include "app/kelvara_application.h"
#include "kit/openssl_thread_state.h"

#include <QStandardPaths>

#include <gtest/gtest.h>

// The app tests run their widgets on the program's own application class, so that toolkit errors
// take the program's path; settings and standard folders go to the toolkit's test locations.
int main(int argc, char** argv) {
    kelvara::test::keepOpenSslUntilThreadsEnd();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QStandardPaths::setTestModeEnabled(true);
    kelvara::KelvaraApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
