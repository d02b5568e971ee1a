#include "kit/openssl_thread_state.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

// Every test executable gets an event loop; tests that need widgets define their own main.
int main(int argc, char** argv) {
    kelvara::test::keepOpenSslUntilThreadsEnd();
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
