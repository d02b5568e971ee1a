/*
 * Builds the account page inside a host window over a desktop fixture and a shell controller, then
 * checks which controls show or are enabled for the account and upload queue, and what the copy
 * button and the voucher dialog do. Desktop integration is replaced by one that records copied
 * text and declines links, save paths and confirmations. Children are found by object name, and
 * asynchronous state is awaited with qWaitFor.
 */
#include "app/account_page.h"

#include "app/desktop_fixture.h"
#include "app/desktop_integration.h"
#include "app/shell_controller.h"
#include "app/voucher_dialog.h"
#include "app/window_steps.h"
#include "core/async.h"
#include "kit/run_sync.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace kelvara::test {
namespace {

class RecordingDesktop final : public DesktopIntegration {
public:
    void copyText(const QString& text) override { copied.push_back(text.toStdString()); }
    bool openUrl(const QString&) override { return false; }
    // Answering nullopt and false makes any save or confirm question behave as if the user
    // declined.
    QCoro::Task<std::optional<std::filesystem::path>> chooseSavePath(QString) override { co_return std::nullopt; }
    QCoro::Task<bool> confirm(ConfirmQuestion) override { co_return false; }

    std::vector<std::string> copied;
};

class AccountPageTest : public ::testing::Test {
protected:
    // Updates must finish initializing and the shell must stop loading before the page is built,
    // so the page reads settled state; the host window is its parent and deletes it.
    void SetUp() override {
        runSync(fixture.updates.initialize());
        ASSERT_TRUE(QTest::qWaitFor([this] { return !shell.state().loading; }, kWaitMs));
        window = makeHostWindow();
        page = new AccountPage(shell, desktop, window.get());
        page->resize(900, 1200);
        page->show();
    }

    // ASSERT macros cannot be used in a function that returns a value, so a missing child is
    // reported through EXPECT_NE with its name.
    template <typename T>
    T* find(const char* name) {
        auto* found = page->findChild<T*>(name);
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    // The fixture is declared before the shell because members are initialized in declaration
    // order and the shell is built from the fixture's account and services.
    DesktopFixture fixture;
    ShellController shell{*fixture.account, fixture.shellServices()};
    RecordingDesktop desktop;
    std::unique_ptr<QWidget> window;
    AccountPage* page{nullptr};
};

TEST_F(AccountPageTest, withoutAQueueSendIsDisabledAndNoQueueLineShows) {
    ASSERT_EQ(shell.uploads(), nullptr);
    EXPECT_FALSE(find<QPushButton>("sendDiagnostics")->isEnabled());
    EXPECT_TRUE(find<QLabel>("pendingUploads")->isHidden());
    EXPECT_TRUE(find<QWidget>("unsentSizeWarning")->isHidden());
    EXPECT_TRUE(find<QWidget>("uploadWarning")->isHidden());
    EXPECT_TRUE(find<QPushButton>("copySupportReference")->isHidden());
    EXPECT_EQ(find<QLabel>("supportPlatform")->text().toStdString(), "Desktop \u00B7 Linux \u00B7 DoIP");
}

TEST_F(AccountPageTest, anAccountThatIsNoVoucherCustomerSeesNoBalance) {
    ASSERT_FALSE(fixture.account->voucherCustomer());
    EXPECT_TRUE(find<QWidget>("voucherSection")->isHidden());
}

TEST_F(AccountPageTest, aSentReferenceCanBeCopiedAndItsMessageShows) {
    shell.setSupportResult("T-42", "Diagnostics sent. Your support reference is ready to copy.");
    auto* copy = find<QPushButton>("copySupportReference");
    ASSERT_FALSE(copy->isHidden());
    QTest::mouseClick(copy, Qt::LeftButton);
    EXPECT_EQ(desktop.copied, std::vector<std::string>{"T-42"});
    EXPECT_FALSE(find<QWidget>("supportMessage")->isHidden());
}

// detach starts the coroutine without awaiting it, so the test can find and operate the dialog
// while redeemVoucher is still pending.
TEST_F(AccountPageTest, theVoucherDialogCancelledSendsNothing) {
    detach(page->redeemVoucher());
    VoucherDialog* dialog = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (dialog = page->findChild<VoucherDialog*>("voucherDialog")); }, kWaitMs));
    dialog->findChild<QLineEdit*>("voucherCode")->setText("abc-123");
    QTest::mouseClick(dialog->findChild<QPushButton*>("voucherCancel"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page->findChild<VoucherDialog*>("voucherDialog"); }, kWaitMs));
    EXPECT_FALSE(shell.state().busy);
    EXPECT_FALSE(fixture.logged("Application action failed"));
}

// The dialog does not reject an empty code: the redemption runs and fails, leaving an action
// error, busy cleared, and the shell still on the page area.
TEST_F(AccountPageTest, aRedeemedEmptyCodeStillRunsTheRedemptionWhoseFailureShowsAtTheTop) {
    detach(page->redeemVoucher());
    VoucherDialog* dialog = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (dialog = page->findChild<VoucherDialog*>("voucherDialog")); }, kWaitMs));
    QTest::mouseClick(dialog->findChild<QPushButton*>("voucherRedeem"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.state().actionError.has_value() && !shell.state().busy; }, kWaitMs));
    EXPECT_EQ(shell.state().area, "page");
}

} // namespace
} // namespace kelvara::test
