#include "app/rapid_test_page_fixture.h"
#include "app/window_steps.h"

#include <QAccessible>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace kelvara::test {
namespace {

using ::testing::ElementsAre;

/// Runs `action` of an accessible interface, as assistive technology does.
void doAccessibleAction(QAccessibleInterface* accessible, const QString& action) {
    ASSERT_TRUE(accessible && accessible->actionInterface());
    const QStringList offered = accessible->actionInterface()->actionNames();
    ASSERT_TRUE(offered.contains(action))
        << action.toStdString() << " is not among " << offered.join(", ").toStdString() << " of "
        << accessible->text(QAccessible::Name).toStdString();
    accessible->actionInterface()->doAction(action);
}

void doAccessibleAction(QWidget* widget, const QString& action) {
    doAccessibleAction(QAccessible::queryAccessibleInterface(widget), action);
}

class DesktopShellTest : public RapidTestPageFixture {
protected:
    ShellPage page() { return controller().state().page; }
    bool checked(const char* destination) { return part<QPushButton>(destination)->isChecked(); }
    /// Waits until the state shows `shown`.
    bool reaches(ShellPage shown) {
        return QTest::qWaitFor([&] { return page() == shown; }, kWaitMs);
    }
};

TEST_F(DesktopShellTest, everyWayOfPressingADestinationChangesThePageAndChecksOnlyIt) {
    open();
    const std::pair<const char*, std::function<void(QPushButton*)>> ways[] = {
        {"the Toggle action",
         [](QPushButton* button) { doAccessibleAction(button, QAccessibleActionInterface::toggleAction()); }},
        {"the keyboard",
         [](QPushButton* button) {
             button->setFocus();
             QTest::keyClick(button, Qt::Key_Space);
         }},
        {"the mouse", [](QPushButton* button) { QTest::mouseClick(button, Qt::LeftButton); }},
    };
    for (const auto& [way, press] : ways) {
        press(part<QPushButton>("railReports"));
        ASSERT_TRUE(reaches(ShellPage::reports)) << way;
        EXPECT_TRUE(checked("railReports")) << way;
        EXPECT_FALSE(checked("railRapidTest")) << way;
        EXPECT_TRUE(part<QWidget>("page-1")->isVisible()) << way;

        press(part<QPushButton>("railRapidTest"));
        ASSERT_TRUE(reaches(ShellPage::rapidTest)) << way;
        EXPECT_TRUE(checked("railRapidTest")) << way;
        EXPECT_FALSE(checked("railReports")) << way;
        EXPECT_TRUE(part<QWidget>("page-0")->isVisible()) << way;
    }
    // Toggling the chosen destination cannot leave the rail without one.
    doAccessibleAction(part<QPushButton>("railRapidTest"), QAccessibleActionInterface::toggleAction());
    EXPECT_TRUE(checked("railRapidTest"));
    EXPECT_EQ(page(), ShellPage::rapidTest);
}

TEST_F(DesktopShellTest, theAccountMenuOpensByItsActionsAndOffersItsEntriesToAssistiveTechnology) {
    open();
    auto* button = part<QWidget>("accountMenu");
    auto* menu = part<QMenu>("accountMenuList");
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(button);
    ASSERT_TRUE(accessible);
    EXPECT_EQ(accessible->role(), QAccessible::ButtonMenu);
    EXPECT_EQ(accessible->text(QAccessible::Name), "Account menu");
    for (const QString& open :
         {QAccessibleActionInterface::showMenuAction(), QAccessibleActionInterface::pressAction()}) {
        doAccessibleAction(button, open);
        ASSERT_TRUE(QTest::qWaitFor([&] { return menu->isVisible(); }, kWaitMs)) << open.toStdString();
        EXPECT_TRUE(accessible->state().expanded);
        ASSERT_EQ(accessible->childCount(), 1);
        QAccessibleInterface* list = accessible->child(0);
        ASSERT_TRUE(list);
        EXPECT_EQ(list->object(), menu);
        EXPECT_EQ(accessible->indexOfChild(list), 0);
        std::vector<std::string> entries;
        for (int i = 0; i < list->childCount(); ++i) {
            QAccessibleInterface* entry = list->child(i);
            EXPECT_EQ(entry->role(), QAccessible::MenuItem);
            EXPECT_TRUE(entry->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
            entries.push_back(entry->text(QAccessible::Name).toStdString());
        }
        EXPECT_THAT(entries, ElementsAre("Account", "Check for updates", "Sign out"));
        menu->hide();
    }

    doAccessibleAction(button, QAccessibleActionInterface::showMenuAction());
    ASSERT_TRUE(QTest::qWaitFor([&] { return menu->isVisible(); }, kWaitMs));
    doAccessibleAction(accessible->child(0)->child(0), QAccessibleActionInterface::pressAction());
    ASSERT_TRUE(reaches(ShellPage::account));
    EXPECT_FALSE(menu->isVisible()) << "an entry chosen through assistive technology closes the menu";
    EXPECT_FALSE(checked("railRapidTest"));
    EXPECT_FALSE(checked("railReports"));
}

TEST_F(DesktopShellTest, aPageThatFitsShowsNoScrollBarAndOneThatDoesNotIsScrolledByANamedBar) {
    open();
    // Short enough for the account page to need scrolling, tall enough for the reports page.
    m_window->resize(1280, 480);
    auto* bar = part<QScrollArea>("pageScroll")->verticalScrollBar();
    EXPECT_EQ(bar->accessibleName(), "Page");
    controller().navigate(ShellPage::account);
    EXPECT_TRUE(QTest::qWaitFor([&] { return bar->maximum() > 0; }, kWaitMs)) << "the account page scrolls";

    controller().navigate(ShellPage::reports);
    EXPECT_TRUE(QTest::qWaitFor([&] { return bar->maximum() == 0; }, kWaitMs))
        << "the short reports page scrolls by " << bar->maximum();
}

} // namespace
} // namespace kelvara::test
