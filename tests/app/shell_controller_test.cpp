#include "app/shell_controller.h"

#include "app/desktop_fixture.h"
#include "app/desktop_shell.h"
#include "app/navigation_rail.h"
#include "app/window_steps.h"
#include "core/deferred.h"
#include "core/error.h"
#include "kit/failure_text.h"
#include "kit/run_sync.h"
#include "kelvara_build_paths.h"

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelvara::test {
namespace {

using testing::ElementsAre;

constexpr const char* kPreparingUpdate = "The application is preparing an update. Please wait for it to reopen.";

QCoro::Task<> succeed(bool* ran) {
    *ran = true;
    co_return;
}

QCoro::Task<> failWith(bool* ran, std::string text, ErrorReason reason = ErrorReason::none) {
    *ran = true;
    throw StateError(text, reason);
    co_return;
}

/// The main window's controller over the fixture, with the update client started on the fake
/// host channel and the start-up loading finished.
class ActionRunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        runSync(fixture.updates.initialize());
        fixture.host.clearCalls();
        ASSERT_TRUE(QTest::qWaitFor([this] { return !controller.state().loading; }, kWaitMs));
    }

    DesktopFixture fixture;
    ShellController controller{*fixture.account, fixture.shellServices()};
};

TEST_F(ActionRunnerTest, anOperationRunsInsideAHostActivityThatLearnsOfUnsavedTestsFirst) {
    bool ran = false;
    bool busyInside = false;
    runSync(controller.action([&] {
        busyInside = controller.state().busy;
        return succeed(&ran);
    }));
    EXPECT_TRUE(ran);
    EXPECT_TRUE(busyInside);
    EXPECT_FALSE(controller.state().busy);
    EXPECT_THAT(fixture.host.calls(), ElementsAre("beginActivity", "setUnsavedTest(false)", "endActivity(1)"));
    EXPECT_FALSE(controller.state().actionError.has_value());
}

TEST_F(ActionRunnerTest, aFailureStillReportsTheUnsavedFlagThenIsLoggedAndStored) {
    bool ran = false;
    runSync(controller.action([&] { return failWith(&ran, "report submission broke"); }));
    EXPECT_TRUE(ran);
    EXPECT_THAT(fixture.host.calls(), ElementsAre("beginActivity", "setUnsavedTest(false)", "endActivity(1)"));
    EXPECT_FALSE(controller.state().busy);
    EXPECT_EQ(test::failureText(controller.state().actionError), "Bad state: report submission broke");
    EXPECT_TRUE(fixture.logged("[E] Application action failed"));
    EXPECT_TRUE(fixture.logged(R"({"test_id":null})"));
}

TEST_F(ActionRunnerTest, aRefusedActivityNeverRunsTheOperation) {
    fixture.host.refuseActivities();
    bool ran = false;
    runSync(controller.action([&] { return succeed(&ran); }));
    EXPECT_FALSE(ran);
    EXPECT_THAT(fixture.host.calls(), ElementsAre("beginActivity"));
    EXPECT_TRUE(fixture.logged("[E] Application action failed"));
    EXPECT_FALSE(controller.state().busy);
    const auto view = shellFrameView(controller.state(), false);
    EXPECT_EQ(view.pageError, kPreparingUpdate);
}

TEST_F(ActionRunnerTest, eachAreaKeepsItsFailureWhereItIsShownAndBringsItIntoView) {
    struct Case {
        const char* area;
        bool actionError;
        bool testFailure;
        const char* revealed; ///< empty: scrolled to the top
    };
    const Case cases[] = {
        {"page", true, false, ""},
        {"support", true, false, ""},
        {"lookup", true, false, "lookupArea"},
        {"report", true, false, "reportArea"},
        {"reportFile", true, false, "reportFileArea"},
        {"test", false, true, "testArea"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.area);
        ShellController fresh(*fixture.account, fixture.shellServices());
        QSignalSpy revealed(&fresh, &ShellController::revealRequested);
        QSignalSpy toTop(&fresh, &ShellController::scrollToTopRequested);
        bool ran = false;
        runSync(fresh.action([&] { return failWith(&ran, "ClientException: registration lookup failed"); }, c.area));
        EXPECT_EQ(fresh.state().area, c.area);
        EXPECT_EQ(fresh.state().actionError.has_value(), c.actionError);
        EXPECT_EQ(fresh.state().testFailure.has_value(), c.testFailure);
        if (c.actionError) {
            EXPECT_EQ(fresh.state().actionError->text, "Bad state: ClientException: registration lookup failed");
        }
        if (std::string(c.revealed).empty()) {
            EXPECT_EQ(revealed.count(), 0);
            EXPECT_EQ(toTop.count(), 1);
        } else {
            ASSERT_EQ(revealed.count(), 1);
            EXPECT_EQ(revealed.at(0).at(0).toString().toStdString(), c.revealed);
            EXPECT_EQ(revealed.at(0).at(1).toBool(), std::string(c.area) == "test");
        }
        EXPECT_FALSE(fresh.state().busy);
    }
}

TEST_F(ActionRunnerTest, navigationLogsTheScreenAndClearsAPageError) {
    bool ran = false;
    runSync(controller.action([&] { return failWith(&ran, "broken"); }));
    ASSERT_TRUE(controller.state().actionError.has_value());
    QSignalSpy toTop(&controller, &ShellController::scrollToTopRequested);
    controller.navigate(ShellPage::account);
    EXPECT_EQ(controller.state().page, ShellPage::account);
    EXPECT_FALSE(controller.state().actionError.has_value());
    EXPECT_EQ(toTop.count(), 1);
    EXPECT_TRUE(fixture.logged(R"([I] Screen opened {"screen":"account"})"));
}

QCoro::Task<> failOnceReleased(Deferred<> release) {
    co_await release;
    throw StateError("after the window went");
}

QCoro::Task<> runAndMark(ShellController* runner, Deferred<> release, bool* finished) {
    auto running = runner->action([release] { return failOnceReleased(release); });
    co_await std::move(running);
    *finished = true;
}

TEST_F(ActionRunnerTest, aWindowThatGoesDuringAnOperationDropsItsFailure) {
    Deferred<> release;
    auto* shown = new ShellController(*fixture.account, fixture.shellServices());
    bool done = false;
    detach(runAndMark(shown, release, &done));
    delete shown;
    release.resolve();
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, kWaitMs));
    EXPECT_FALSE(fixture.logged("after the window went"));
}

/// The frame over a controller whose operation waits until the test lets it go.
class ShellFrameTest : public ActionRunnerTest {
protected:
    template <typename T>
    T* part(const char* name) {
        auto* found = shell->findChild<T*>(name);
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    std::unique_ptr<QWidget> window = makeHostWindow();
    DesktopShell* shell = nullptr;

    void SetUp() override {
        ActionRunnerTest::SetUp();
        shell = new DesktopShell(*fixture.account, fixture.shellServices(), window.get());
        shell->resize(window->size());
        shell->show();
        ASSERT_TRUE(QTest::qWaitFor([this] { return !shell->controller().state().loading; }, kWaitMs));
    }
};

QCoro::Task<> waitFor(Deferred<> gate) {
    co_await gate;
}

TEST_F(ShellFrameTest, whileAnOperationRunsTheRailAndTheAccountMenuDoNothing) {
    Deferred<> gate;
    ShellController& runner = shell->controller();
    detach(runner.action([gate] { return waitFor(gate); }));
    ASSERT_TRUE(runner.state().busy);
    EXPECT_FALSE(part<QToolButton>("accountMenu")->isEnabled());
    QTest::mouseClick(part<QPushButton>("railReports"), Qt::LeftButton);
    EXPECT_EQ(runner.state().page, ShellPage::rapidTest);
    EXPECT_FALSE(part<RailDestination>("railReports")->isCurrent());
    gate.resolve();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !runner.state().busy; }, kWaitMs));
    EXPECT_TRUE(part<QToolButton>("accountMenu")->isEnabled());
    QTest::mouseClick(part<QPushButton>("railReports"), Qt::LeftButton);
    EXPECT_EQ(runner.state().page, ShellPage::reports);
    EXPECT_TRUE(part<RailDestination>("railReports")->isCurrent());
    EXPECT_TRUE(part<QWidget>("page-1")->isVisible());
}

TEST_F(ShellFrameTest, aPageFailureShowsItsCustomerTextAboveThePageAndALookupFailureDoesNot) {
    ShellController& runner = shell->controller();
    bool ran = false;
    runSync(runner.action(
        [&] { return failWith(&ran, "Diagnostic storage is unavailable.", ErrorReason::diagnosticStorage); }));
    auto* box = part<QWidget>("pageError");
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(box->findChild<QLabel*>("feedbackMessage")->text().toStdString(),
              "Diagnostic files could not be saved on this computer. Check available disk space and contact "
              "Kelvara support if the problem continues.");
    runSync(runner.action([&] { return failWith(&ran, "Registration not found"); }, "lookup"));
    EXPECT_FALSE(box->isVisible());
    EXPECT_TRUE(runner.state().actionError.has_value());
}

TEST_F(ShellFrameTest, theCompanyNameIsCutToItsShareOfTheWidth) {
    auto* company = part<QLabel>("companyName");
    EXPECT_LE(company->fontMetrics().horizontalAdvance(company->text()), static_cast<int>(shell->width() * 0.45));
    EXPECT_EQ(company->accessibleName().toStdString(), fixture.account->companyName());
}

TEST_F(ShellFrameTest, messagesShowInTheBarAndGoByThemselves) {
    shell->setMessageDuration(std::chrono::milliseconds(20));
    shell->controller().message("Report link copied.");
    auto* bar = part<QWidget>("messageBar");
    EXPECT_TRUE(bar->isVisible());
    EXPECT_EQ(part<QLabel>("messageText")->text(), "Report link copied.");
    EXPECT_TRUE(QTest::qWaitFor([&] { return !bar->isVisible(); }, kWaitMs));
}

TEST_F(ShellFrameTest, aMessageThatFitsOnOneLineIsShownOnOneLine) {
    const ProgramTheme theme;
    auto* label = part<QLabel>("messageText");
    for (const QString& message :
         {QString("Report link copied."), QString("Diagnostics sent. Your support reference is ready to copy."),
          QString("Vehicle found. Check the vehicle summary before starting the test.")}) {
        shell->controller().message(message);
        settleLayout(window.get());
        EXPECT_LT(label->height(), 2 * label->fontMetrics().lineSpacing()) << message.toStdString();
        EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(message)) << message.toStdString();
        EXPECT_EQ(label->heightForWidth(label->width()), label->height()) << message.toStdString();
    }
    saveScreenshot(window.get(), std::filesystem::path(KELVARA_SCREENSHOT_DIR) / "message_bar.png");
}

TEST_F(ShellFrameTest, aLongMessageWrapsAndShowsWholeInANarrowWindow) {
    window->resize(560, 720);
    shell->resize(window->size());
    window->show();
    const QString message = "Vehicle found. Check the vehicle summary before starting the test. The registration "
                            "lookup filled in the VIN, the manufacture date and the battery capacities.";
    shell->controller().message(message);
    auto* bar = part<QWidget>("messageBar");
    auto* label = part<QLabel>("messageText");
    ASSERT_TRUE(bar->isVisible());
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            const int needed = label->heightForWidth(label->width());
            return label->width() > 0 && needed > 2 * label->fontMetrics().height() && label->height() >= needed;
        },
        kWaitMs))
        << "the label is " << label->height() << " high, its text needs " << label->heightForWidth(label->width());
    EXPECT_LE(bar->mapTo(shell, QPoint(bar->width(), 0)).x(), shell->width()) << "the bar stays inside the window";
    saveScreenshot(window.get(), std::filesystem::path(KELVARA_SCREENSHOT_DIR) / "message_bar_long.png");
}

TEST_F(ShellFrameTest, everyControlHasANameAndTabReachesTheFrame) {
    for (auto* widget : shell->findChildren<QAbstractButton*>()) {
        EXPECT_FALSE(widget->accessibleName().isEmpty() && widget->text().isEmpty())
            << widget->objectName().toStdString();
        EXPECT_NE(widget->focusPolicy() & Qt::TabFocus, 0) << widget->objectName().toStdString();
    }
}

} // namespace
} // namespace kelvara::test
