/*
 * Exercises desktop start-up on a DesktopFixture: startDesktop is driven to completion with
 * runSync and its RootView is checked, while fixture hooks record the order in which the update
 * client, the logger and the account come up. Other tests cover holding the session restore until
 * the sign-in screen's first frame, reaching sign-in when the support folder cannot be created,
 * and logging exceptions thrown from widget event handlers and from detached coroutines. The last
 * test covers trusting deployment certificates in the process-wide SSL configuration and warning
 * about an unreadable setting.
 */
#include "app/app_startup.h"

#include "app/desktop_startup.h"
#include "app/kelvara_application.h"
#include "app/login_screen.h"
#include "app/root_view.h"
#include "core/async.h"
#include "core/deferred.h"
#include "core/paths.h"
#include "kit/run_sync.h"

#include <QEvent>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTest>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace kelvara::test {
namespace {

using testing::ElementsAre;

class DesktopStartupTest : public ::testing::Test {
protected:
    // The toolkit error handler is set on the application singleton, which outlives each test, so
    // it is cleared after every test.
    void TearDown() override { KelvaraApplication::instance()->setToolkitErrorHandler({}); }

    DesktopFixture fixture;
    std::unique_ptr<QWidget> window = makeHostWindow();
};

TEST_F(DesktopStartupTest, bringsUpItsPartsInOrderAndTheRootViewRestoresTheSession) {
    std::vector<std::string> steps;
    // The update client's initialize call records whether the logger's start line was already
    // written, which orders it against the logger.
    fixture.host.onCall([&](const MethodCall& call) {
        if (call.method == "initialize") {
            steps.push_back(fixture.logged("Application started") ? "update client after the logger" : "update client");
        }
    });
    DesktopStartup startup = fixtureStartup(fixture);
    // The account factory records, at the moment start-up asks for the account, whether the logger
    // had started and whether the session had already been restored.
    startup.createAccount = [&](LoggerService&) -> AuthSessionService& {
        steps.push_back(fixture.logged("Application started") ? "account after the logger" : "account");
        steps.push_back(fixture.account->initialized() ? "restored before the root view" : "not restored yet");
        return *fixture.account;
    };
    RootView* root = runSync(startDesktop(std::move(startup), window.get()));

    // Expected: the update client before the logger's start line, the account after it, and no
    // restore yet while the root view is being built.
    EXPECT_THAT(steps, ElementsAre("update client", "account after the logger", "not restored yet"));
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->parentWidget(), window.get());
    EXPECT_NE(root->loginScreen(), nullptr);
    EXPECT_EQ(root->shell(), nullptr);
    EXPECT_TRUE(fixture.updates.initialized());
    // The restore runs later and asynchronously, so it is awaited for up to 5000 ms.
    EXPECT_TRUE(QTest::qWaitFor([&] { return fixture.account->initialized(); }, 5000));
    EXPECT_FALSE(fixture.logger.storageError().has_value());
}

TEST_F(DesktopStartupTest, theSessionRestoreWaitsForTheFirstFrameOfTheSignInScreen) {
    // The lookup asks the secret service over the session bus: it must not hold up the first frame.
    QWidget hidden;
    hidden.resize(1280, 720);
    RootView* root = startDesktopOn(fixture, &hidden);
    ASSERT_NE(root, nullptr);
    // 50 ms of events with the window never shown must not start the restore.
    spinEventLoop(std::chrono::milliseconds(50));
    EXPECT_FALSE(fixture.logged("auth.initialize started"));

    // Showing the window allows its first frame, after which the restore must follow.
    hidden.show();
    EXPECT_TRUE(waitUntil([&] { return fixture.account->initialized(); }));
}

TEST_F(DesktopStartupTest, anUnwritableSupportFolderStillOpensSignInWithTheStorageText) {
    // A folder below a regular file cannot be made, whoever runs the test.
    const auto blocker = fixture.support / "blocker";
    // Writing a regular file at blocker makes blocker/support impossible to create.
    std::ofstream(blocker) << "not a folder";
    overrideApplicationSupportFolder(blocker / "support");
    std::optional<std::string> storageAtAccount;
    DesktopStartup startup = fixtureStartup(fixture);
    startup.createAccount = [&](LoggerService& logger) -> AuthSessionService& {
        // Captured when start-up asks for the account, so it shows what the logger already knew at
        // that point.
        storageAtAccount = logger.storageError();
        return *fixture.account;
    };
    RootView* root = runSync(startDesktop(std::move(startup), window.get()));

    EXPECT_EQ(storageAtAccount, kStorageInitializationFailed);
    EXPECT_TRUE(fixture.logged("[E] Logger initialization failed"));
    ASSERT_NE(root, nullptr);
    EXPECT_NE(root->loginScreen(), nullptr);
}

/// A widget whose handling of one event type throws, like a failed build of a screen.
class ThrowingWidget final : public QWidget {
public:
    // A user event type kept to this test, so only events sent on purpose make the widget throw.
    static constexpr auto kFailingEvent = static_cast<QEvent::Type>(QEvent::User + 7);

protected:
    bool event(QEvent* event) override {
        if (event->type() == kFailingEvent) {
            throw StateError("layout of the test widget failed");
        }
        return QWidget::event(event);
    }
};

TEST_F(DesktopStartupTest, toolkitErrorsAreLoggedAndTheEventCountsAsUnhandled) {
    startDesktopOn(fixture, window.get());
    ThrowingWidget widget;
    QEvent failing(ThrowingWidget::kFailingEvent);
    // The exception does not escape sendEvent: it is logged, the event reports as unhandled, and
    // the widget keeps handling other events.
    EXPECT_FALSE(QCoreApplication::sendEvent(&widget, &failing));
    EXPECT_TRUE(fixture.logged("[E] UI toolkit error"));
    EXPECT_TRUE(fixture.logged("layout of the test widget failed"));
    QEvent ordinary(QEvent::User);
    EXPECT_NO_THROW(QCoreApplication::sendEvent(&widget, &ordinary));
}

// Throws only after the gate resolves, so the failure happens once detach has returned rather than
// on the caller's stack.
QCoro::Task<> failOnceTheGateOpens(Deferred<> gate) {
    co_await gate;
    throw StateError("detached work failed");
}

TEST_F(DesktopStartupTest, aFailedDetachedTaskWritesOneFatalLineAndTheProgramGoesOn) {
    startDesktopOn(fixture, window.get());
    Deferred<> gate;
    detach(failOnceTheGateOpens(gate));
    gate.resolve();
    ASSERT_TRUE(QTest::qWaitFor([&] { return fixture.logged("detached work failed"); }, 5000));
    // Counting the fatal lines checks that the failure is reported exactly once, not once for each
    // layer that sees it.
    int fatalLines = 0;
    for (const auto& line : fixture.logger.recentLines()) {
        fatalLines += line.find("[F] Unhandled application error") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(fatalLines, 1);
    // A zero-delay timer that still fires shows the event loop keeps running after the failure.
    bool later = false;
    QTimer::singleShot(0, [&] { later = true; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return later; }, 5000));
}

} // namespace
} // namespace kelvara::test

namespace kelvara::test {
namespace {

TEST(DeploymentTrust, trustsTheDeploymentsCertificatesAndAnUnreadableSettingIsAWarningNamingIt) {
    // The default SSL configuration is process-wide, so it is saved here and restored at the end.
    const QSslConfiguration before = QSslConfiguration::defaultConfiguration();
    DesktopFixture fixture;
    runSync(fixture.logger.initialize());
    const auto trusted = [] { return QSslConfiguration::defaultConfiguration().caCertificates().size(); };
    const auto count = trusted();

    // A PEM header with no body cannot be parsed: the setting is ignored with a warning that names
    // it, and the trusted count stays the same.
    trustDeploymentCertificates(
        DeploymentSettings::fromJson(Json{{"trustedCertificates", "-----BEGIN CERTIFICATE-----\n"}}), fixture.logger);
    EXPECT_TRUE(fixture.logged("Deployment setting trustedCertificates ignored: FormatException: "));
    EXPECT_EQ(trusted(), count);

    // The fixture's server certificate, once trusted, appears among the default CA certificates.
    const std::string pem = fixture.identity.server().certificatePem();
    trustDeploymentCertificates(DeploymentSettings::fromJson(Json{{"trustedCertificates", pem}}), fixture.logger);
    const auto certificates = QSslConfiguration::defaultConfiguration().caCertificates();
    EXPECT_TRUE(certificates.contains(QSslCertificate(QByteArray::fromStdString(pem), QSsl::Pem)));
    QSslConfiguration::setDefaultConfiguration(before);
}

} // namespace
} // namespace kelvara::test
