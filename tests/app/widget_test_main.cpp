#include "app/kelvara_application.h"
#include "kit/openssl_thread_state.h"

#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// The app tests run their widgets on the program's own application class, so that toolkit errors
// take the program's path; standard folders go to the toolkit's test locations below a home of this
// process's own, since CTest runs the tests side by side in separate processes and one test's
// settings must not reach another's. The settings file is found as the program finds it, from the
// standard config folder, so the tests read and write the file the program uses.
int main(int argc, char** argv) {
    kelvara::test::keepOpenSslUntilThreadsEnd();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    const QTemporaryDir home;
    if (!home.isValid()) {
        return 1;
    }
    qputenv("HOME", QFile::encodeName(home.path()));
    QStandardPaths::setTestModeEnabled(true);
    kelvara::KelvaraApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
