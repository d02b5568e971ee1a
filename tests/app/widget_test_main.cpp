#include "app/kelvara_application.h"
#include "kit/openssl_thread_state.h"

#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// The app tests run their widgets on the program's own application class, so that toolkit errors
// take the program's path; standard folders go to the toolkit's test locations, and the settings
// to a folder of this process's own, since CTest runs the tests side by side in separate
// processes and one test's settings must not reach another's.
int main(int argc, char** argv) {
    kelvara::test::keepOpenSslUntilThreadsEnd();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QStandardPaths::setTestModeEnabled(true);
    const QTemporaryDir settings;
    if (!settings.isValid()) {
        return 1;
    }
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.path());
    kelvara::KelvaraApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
