#include "app/login_screen.h"

#include "app/desktop_shell.h"
#include "app/desktop_startup.h"
#include "app/reset_password_dialog.h"
#include "app/root_view.h"
#include "app/window_steps.h"
#include "core/error.h"
#include "kelvara_build_paths.h"
#include "kit/run_sync.h"
#include "kelvara_build_paths.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelvara::test {
namespace {

using namespace std::chrono_literals;

/// The program started on the fixture, on its sign-in screen.
class SignInTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = startDesktopOn(fixture, window.get());
        ASSERT_NE(root, nullptr);
        ASSERT_NE(root->loginScreen(), nullptr);
    }

    template <typename T>
    T* control(const char* name) const {
        auto* found = root->loginScreen()->findChild<T*>(name);
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    QLineEdit* email() const { return control<QLineEdit>("loginEmail"); }
    QLineEdit* password() const { return control<QLineEdit>("loginPassword"); }
    QLabel* error() const { return control<QLabel>("loginError"); }
    QPushButton* signInButton() const { return control<QPushButton>("signIn"); }

    void typeCredentials(const std::string& address, const std::string& secret) {
        QTest::keyClicks(email(), QString::fromStdString(address));
        QTest::keyClicks(password(), QString::fromStdString(secret));
    }
    bool waitForError() const {
        return QTest::qWaitFor([this] { return !error()->isHidden() && !fixture.account->busy(); }, kWaitMs);
    }
    bool waitForShell() const {
        return QTest::qWaitFor([this] { return root->shell() != nullptr; }, kWaitMs);
    }

    DesktopFixture fixture;
    std::unique_ptr<QWidget> window = makeHostWindow();
    RootView* root = nullptr;
};

TEST_F(SignInTest, signingInShowsTheMainWindow) {
    EXPECT_EQ(password()->echoMode(), QLineEdit::Password);
    auto* visibility = control<QToolButton>("loginPasswordVisibility");
    QTest::mouseClick(visibility, Qt::LeftButton);
    EXPECT_EQ(password()->echoMode(), QLineEdit::Normal);
    QTest::mouseClick(visibility, Qt::LeftButton);
    EXPECT_EQ(password()->echoMode(), QLineEdit::Password);

    typeCredentials(DesktopFixture::kEmail, DesktopFixture::kPassword);
    ASSERT_NO_FATAL_FAILURE(clickWhenReady(signInButton()));
    ASSERT_TRUE(waitForShell());
    EXPECT_TRUE(fixture.account->signedIn());
    EXPECT_TRUE(QTest::qWaitFor([this] { return root->loginScreen() == nullptr; }, kWaitMs));
}

TEST_F(SignInTest, tabReachesEveryControlInOrderAndEachHasAName) {
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    email()->setFocus();
    std::vector<std::string> visited{QApplication::focusWidget()->objectName().toStdString()};
    for (int step = 0; step < 4; ++step) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        auto* focused = QApplication::focusWidget();
        ASSERT_NE(focused, nullptr);
        EXPECT_FALSE(focused->accessibleName().isEmpty() && focused->property("text").toString().isEmpty())
            << focused->objectName().toStdString();
        visited.push_back(focused->objectName().toStdString());
    }
    EXPECT_EQ(visited, (std::vector<std::string>{"loginEmail", "loginPassword", "loginPasswordVisibility", "signIn",
                                                 "forgotPassword"}));
}

TEST_F(SignInTest, onAScreenTooLowForTheFormTheFieldsKeepTheirHeightAndTheScreenScrolls) {
    const ProgramTheme theme;
    for (const int height : {580, 420, 300}) {
        window->resize(1004, height);
        settleLayout(window.get());
        EXPECT_THAT(squeezedControls(window.get()), ::testing::IsEmpty()) << height;
    }
    saveScreenshot(window.get(), std::filesystem::path(KELVARA_SCREENSHOT_DIR) / "sign_in_low.png");
}

TEST_F(SignInTest, identityFailuresShowTheirCustomerText) {
    struct Case {
        const char* type;
        const char* message;
        const char* shown;
    };
    const Case cases[] = {
        {"UserNotFoundException", "User does not exist.", "Check your email and password, then try again."},
        {"NotAuthorizedException", "Incorrect username or password.", "Check your email and password, then try again."},
        {"LimitExceededException", "Attempt limit exceeded, please try after some time.",
         "Too many attempts. Please wait a moment before trying again."},
        {"InternalErrorException", "Something broke.",
         "We could not verify your account. Check your internet connection and try again."},
    };
    typeCredentials(DesktopFixture::kEmail, DesktopFixture::kPassword);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        fixture.identity.failNext("InitiateAuth", 400, c.type, c.message);
        ASSERT_NO_FATAL_FAILURE(clickWhenReady(signInButton()));
        ASSERT_TRUE(waitForError());
        EXPECT_EQ(error()->text().toStdString(), c.shown);
        EXPECT_EQ(email()->text().toStdString(), DesktopFixture::kEmail); // typed text survives
    }
}

TEST_F(SignInTest, whileConnectingTheButtonsWaitAndEnterStartsNothing) {
    typeCredentials(DesktopFixture::kEmail, "wrong password");
    // The identity service takes a moment to refuse, so the busy state can be looked at.
    auto refusal = localcloud::HttpReply::json(
        400, R"({"__type":"NotAuthorizedException","message":"Incorrect username or password."})");
    refusal.delay = 300ms;
    fixture.identity.server().enqueue(refusal);
    runSync(fixture.account->initialize());
    ASSERT_NO_FATAL_FAILURE(clickWhenReady(signInButton()));
    ASSERT_TRUE(fixture.account->busy());
    EXPECT_EQ(signInButton()->text().toStdString(), "Connecting\u2026");
    EXPECT_FALSE(signInButton()->isEnabled());
    EXPECT_FALSE(control<QPushButton>("forgotPassword")->isEnabled());
    QSignalSpy notifications(fixture.account.get(), &AuthSessionService::changed);
    QTest::keyClick(password(), Qt::Key_Return);
    EXPECT_EQ(notifications.count(), 0); // a second sign-in would have announced itself at once
    ASSERT_TRUE(waitForError());
    EXPECT_EQ(signInButton()->text().toStdString(), "Sign in");
    EXPECT_EQ(fixture.identity.bodies("InitiateAuth").size(), 1U);
}

TEST_F(SignInTest, aNewPasswordStepIsMaskedAndCompletesTheSignIn) {
    fixture.identity.user(DesktopFixture::kEmail)->newPasswordRequired = true;
    typeCredentials(DesktopFixture::kEmail, DesktopFixture::kPassword);
    QTest::keyClick(password(), Qt::Key_Return);
    auto* challenge = control<QLineEdit>("loginChallenge");
    ASSERT_TRUE(QTest::qWaitFor([&] { return challenge->isVisible(); }, kWaitMs));
    EXPECT_FALSE(email()->isVisible());
    EXPECT_EQ(challenge->echoMode(), QLineEdit::Password);
    EXPECT_EQ(signInButton()->text().toStdString(), "Continue");
    QTest::keyClicks(challenge, "  a fresh password 7 ");
    ASSERT_NO_FATAL_FAILURE(clickWhenReady(signInButton()));
    ASSERT_TRUE(waitForShell());
    EXPECT_EQ(fixture.identity.user(DesktopFixture::kEmail)->password, "a fresh password 7"); // trimmed
}

TEST_F(SignInTest, resetDialogSendsTheCodeThenSetsTheNewPassword) {
    QTest::keyClicks(email(), DesktopFixture::kEmail);
    ASSERT_NO_FATAL_FAILURE(clickWhenReady(control<QPushButton>("forgotPassword")));
    auto* dialog = root->loginScreen()->findChild<ResetPasswordDialog*>("resetPasswordDialog");
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->windowTitle(), "Reset password");
    const auto part = [dialog](const char* name) { return dialog->findChild<QWidget*>(name); };
    auto* resetEmail = dialog->findChild<QLineEdit*>("resetEmail");
    auto* code = dialog->findChild<QLineEdit*>("resetCode");
    auto* newPassword = dialog->findChild<QLineEdit*>("resetNewPassword");
    auto* primary = dialog->findChild<QPushButton*>("resetPrimary");
    auto* resetError = dialog->findChild<QLabel*>("resetError");
    EXPECT_EQ(resetEmail->text().toStdString(), DesktopFixture::kEmail);
    EXPECT_FALSE(code->isVisible());
    EXPECT_EQ(primary->text().toStdString(), "Send code");

    QTest::mouseClick(primary, Qt::LeftButton);
    EXPECT_FALSE(part("resetCancel")->isEnabled());
    EXPECT_EQ(primary->text().toStdString(), "Please wait\u2026");
    ASSERT_TRUE(QTest::qWaitFor([&] { return code->isVisible() && primary->isEnabled(); }, kWaitMs));
    EXPECT_EQ(primary->text().toStdString(), "Set new password");
    EXPECT_EQ(newPassword->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(resetEmail->isEnabled());

    QTest::keyClicks(code, "000000");
    QTest::keyClicks(newPassword, "a new password 8");
    QTest::mouseClick(primary, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return resetError->isVisible() && primary->isEnabled(); }, kWaitMs));
    EXPECT_EQ(resetError->text().toStdString(), "The verification code is incorrect or has expired. Please try again.");
    EXPECT_EQ(code->text().toStdString(), "000000");

    code->clear();
    QTest::keyClicks(code, QString::fromStdString(fixture.identity.lastResetCode()));
    QTest::mouseClick(primary, Qt::LeftButton);
    const QPointer<ResetPasswordDialog> open(dialog);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !open || !open->isVisible(); }, kWaitMs));
    EXPECT_EQ(fixture.identity.user(DesktopFixture::kEmail)->password, "a new password 8");
    EXPECT_TRUE(error()->isHidden()); // the sign-in screen is as it was
    EXPECT_EQ(email()->text().toStdString(), DesktopFixture::kEmail);
    EXPECT_TRUE(QTest::qWaitFor([&] { return open.isNull(); }, kWaitMs));
}

TEST_F(SignInTest, cancellingTheResetLeavesTheScreenUnchanged) {
    ASSERT_NO_FATAL_FAILURE(clickWhenReady(control<QPushButton>("forgotPassword")));
    auto* dialog = root->loginScreen()->findChild<ResetPasswordDialog*>("resetPasswordDialog");
    ASSERT_NE(dialog, nullptr);
    QTest::mouseClick(dialog->findChild<QPushButton*>("resetCancel"), Qt::LeftButton);
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(fixture.identity.calls("ForgotPassword"), 0);
    EXPECT_TRUE(email()->text().isEmpty());
}

/// A token store that can keep nothing: the secret service refused and the disk is read-only.
class RefusingTokenStore final : public CognitoTokenStore {
public:
    QCoro::Task<std::optional<CognitoStoredTokens>> load() override { co_return std::nullopt; }
    QCoro::Task<> save(CognitoStoredTokens) override {
        throw FileSystemError("Cannot write the account's session", "/read-only/account/session.json");
        co_return;
    }
    QCoro::Task<> clear() override { co_return; }
};

TEST(SessionNotRemembered, theMainWindowOpensAndSaysSoOnce) {
    DesktopFixture fixture;
    fixture.account = fixture.makeAccount(std::make_shared<RefusingTokenStore>());
    auto window = makeHostWindow();
    RootView* root = startDesktopOn(fixture, window.get());
    ASSERT_NE(root, nullptr);
    std::vector<QString> messages;
    QObject::connect(root, &RootView::screenChanged, [&] {
        if (auto* shell = root->shell()) {
            QObject::connect(&shell->controller(), &ShellController::messageRequested,
                             [&](const QString& text) { messages.push_back(text); });
        }
    });
    QTest::keyClicks(root->findChild<QLineEdit*>("loginEmail"), DesktopFixture::kEmail);
    QTest::keyClicks(root->findChild<QLineEdit*>("loginPassword"), DesktopFixture::kPassword);
    ASSERT_NO_FATAL_FAILURE(clickWhenReady(root, "signIn"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return root->shell() && root->shell()->isVisible(); }, kWaitMs));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !messages.empty(); }, kWaitMs));
    auto* text = root->shell()->findChild<QLabel*>("messageText");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text().toStdString(), AuthSessionService::kSessionNotRemembered);
    EXPECT_TRUE(text->isVisible());
    EXPECT_EQ(fixture.account->lastError(), std::nullopt);

    // Later changes of the account, and the window shown again, do not repeat it.
    fixture.account->setVoucherBalance(3);
    window->hide();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    QCoreApplication::processEvents();
    EXPECT_EQ(messages.size(), 1u);
}

TEST(SessionRestore, aStoredSessionOpensTheMainWindowAndSignOutReturnsToEmptyFields) {
    DesktopFixture fixture;
    runSync(fixture.account->initialize());
    runSync(fixture.account->signIn(DesktopFixture::kEmail, DesktopFixture::kPassword));
    // The program starts again over the same token store.
    fixture.account = fixture.makeAccount(fixture.tokens);
    auto window = makeHostWindow();
    RootView* root = startDesktopOn(fixture, window.get());
    ASSERT_NE(root, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return root->shell() != nullptr; }, kWaitMs));
    EXPECT_EQ(fixture.identity.calls("InitiateAuth"), 1); // only the first program's sign-in

    auto* signOut = root->shell()->findChild<QAction*>("accountMenuSignOut");
    ASSERT_NE(signOut, nullptr);
    fixture.host.clearCalls();
    signOut->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return root->loginScreen() != nullptr; }, kWaitMs));
    EXPECT_FALSE(fixture.account->signedIn());
    EXPECT_TRUE(root->loginScreen()->findChild<QLineEdit*>("loginEmail")->text().isEmpty());
    EXPECT_TRUE(root->loginScreen()->findChild<QLineEdit*>("loginPassword")->text().isEmpty());
    // Leaving the main window tells the host that no unsaved test remains.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            const auto& calls = fixture.host.calls();
            return std::find(calls.begin(), calls.end(), "setUnsavedTest(false)") != calls.end();
        },
        kWaitMs));
}

} // namespace
} // namespace kelvara::test
