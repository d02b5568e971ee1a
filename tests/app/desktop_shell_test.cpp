#include "app/rapid_test_page_fixture.h"
#include "app/window_steps.h"

#include <QAccessible>
#include <private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <vector>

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

/// What a screen reader is told, as the accessibility bus would carry it: each event's type, and
/// its object's role and name at the moment it was sent. The toolkit sends its events only while
/// accessibility is on, as a screen reader turns it on.
class AccessibleEvents {
public:
    struct Seen {
        QAccessible::Event type;
        QObject* object;
        QAccessible::Role role;
        QString name;
    };

    AccessibleEvents() {
        s_current = this;
        QAccessible::installUpdateHandler(&AccessibleEvents::record);
        platformAccessibility()->setActive(true);
    }
    ~AccessibleEvents() {
        platformAccessibility()->setActive(false);
        QAccessible::installUpdateHandler(nullptr);
        s_current = nullptr;
    }
    AccessibleEvents(const AccessibleEvents&) = delete;
    AccessibleEvents& operator=(const AccessibleEvents&) = delete;

    /// The events of `type` sent for `object`.
    std::vector<Seen> of(QAccessible::Event type, const QObject* object) const {
        std::vector<Seen> found;
        std::copy_if(m_seen.begin(), m_seen.end(), std::back_inserter(found),
                     [&](const Seen& seen) { return seen.type == type && seen.object == object; });
        return found;
    }

private:
    static QPlatformAccessibility* platformAccessibility() {
        QPlatformAccessibility* accessibility = QGuiApplicationPrivate::platformIntegration()->accessibility();
        EXPECT_TRUE(accessibility) << "the platform has no accessibility";
        return accessibility;
    }

    static void record(QAccessibleEvent* event) {
        QAccessibleInterface* accessible = event->accessibleInterface();
        s_current->m_seen.push_back({event->type(), event->object(),
                                     accessible ? accessible->role() : QAccessible::NoRole,
                                     accessible ? accessible->text(QAccessible::Name) : QString()});
    }

    static inline AccessibleEvents* s_current = nullptr;
    std::vector<Seen> m_seen;
};

class DesktopShellTest : public RapidTestPageFixture {
protected:
    ShellPage page() { return controller().state().page; }
    /// Whether a screen reader hears `destination` as the page tab selected.
    bool selected(const char* destination) {
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(part<QWidget>(destination));
        return accessible && accessible->state().selected;
    }
    /// Waits until the state shows `shown`.
    bool reaches(ShellPage shown) {
        return QTest::qWaitFor([&] { return page() == shown; }, kWaitMs);
    }
};

TEST_F(DesktopShellTest, everyWayOfPressingADestinationChangesThePageAndSelectsOnlyIt) {
    open();
    const auto key = [](Qt::Key pressed) {
        return [pressed](QPushButton* button) {
            button->setFocus();
            QTest::keyClick(button, pressed);
        };
    };
    const std::pair<const char*, std::function<void(QPushButton*)>> ways[] = {
        {"the Press action",
         [](QPushButton* button) { doAccessibleAction(button, QAccessibleActionInterface::pressAction()); }},
        {"Space", key(Qt::Key_Space)},
        {"Return", key(Qt::Key_Return)},
        {"Enter", key(Qt::Key_Enter)},
        {"the mouse", [](QPushButton* button) { QTest::mouseClick(button, Qt::LeftButton); }},
    };
    for (const auto& [way, press] : ways) {
        press(part<QPushButton>("railReports"));
        ASSERT_TRUE(reaches(ShellPage::reports)) << way;
        EXPECT_TRUE(selected("railReports")) << way;
        EXPECT_FALSE(selected("railRapidTest")) << way;
        EXPECT_TRUE(part<QWidget>("page-1")->isVisible()) << way;

        press(part<QPushButton>("railRapidTest"));
        ASSERT_TRUE(reaches(ShellPage::rapidTest)) << way;
        EXPECT_TRUE(selected("railRapidTest")) << way;
        EXPECT_FALSE(selected("railReports")) << way;
        EXPECT_TRUE(part<QWidget>("page-0")->isVisible()) << way;
    }
    // Pressing the shown destination keeps it.
    doAccessibleAction(part<QPushButton>("railRapidTest"), QAccessibleActionInterface::pressAction());
    QCoreApplication::processEvents();
    EXPECT_TRUE(selected("railRapidTest"));
    EXPECT_EQ(page(), ShellPage::rapidTest);
}

TEST_F(DesktopShellTest, theRailIsAListOfPageTabsThatTabVisitsInOrder) {
    open();
    auto* rapidTest = part<QWidget>("railRapidTest");
    auto* reports = part<QWidget>("railReports");
    QAccessibleInterface* tab = QAccessible::queryAccessibleInterface(reports);
    ASSERT_TRUE(tab && tab->parent());
    EXPECT_EQ(tab->role(), QAccessible::PageTab);
    EXPECT_EQ(tab->text(QAccessible::Name), "Reports");
    EXPECT_TRUE(tab->state().selectable);
    EXPECT_FALSE(tab->state().checkable) << "a destination is no check box";
    EXPECT_EQ(tab->parent()->role(), QAccessible::PageTabList);
    EXPECT_EQ(tab->parent()->text(QAccessible::Name), "Navigation");

    // From the account menu Tab visits each destination, whichever page is shown, and Shift+Tab
    // goes back the same way.
    const auto focused = [this] { return m_window->focusWidget(); };
    for (const ShellPage shown : {ShellPage::rapidTest, ShellPage::reports, ShellPage::account}) {
        controller().navigate(shown);
        ASSERT_TRUE(reaches(shown));
        part<QWidget>("accountMenu")->setFocus();
        QTest::keyClick(focused(), Qt::Key_Tab);
        EXPECT_EQ(focused(), rapidTest) << static_cast<int>(shown);
        QTest::keyClick(focused(), Qt::Key_Tab);
        EXPECT_EQ(focused(), reports) << static_cast<int>(shown);
        QTest::keyClick(focused(), Qt::Key_Backtab);
        EXPECT_EQ(focused(), rapidTest) << static_cast<int>(shown);
    }

    // A screen reader hears the selection move.
    controller().navigate(ShellPage::rapidTest);
    ASSERT_TRUE(reaches(ShellPage::rapidTest));
    const AccessibleEvents events;
    controller().navigate(ShellPage::reports);
    ASSERT_TRUE(reaches(ShellPage::reports));
    EXPECT_EQ(events.of(QAccessible::SelectionAdd, reports).size(), 1U);
    EXPECT_EQ(events.of(QAccessible::SelectionRemove, rapidTest).size(), 1U);
}

TEST_F(DesktopShellTest, aMessageIsAnnouncedAsANotificationEachTimeItIsShown) {
    open();
    auto* bar = part<QWidget>("messageBar");
    const AccessibleEvents events;
    for (const QString& message : {QString("Vehicle found."), QString("Diagnostics sent. Reference KLV-1.")}) {
        controller().message(message);
        ASSERT_TRUE(bar->isVisible());
        const auto alerts = events.of(QAccessible::Alert, bar);
        ASSERT_FALSE(alerts.empty()) << message.toStdString();
        EXPECT_EQ(alerts.back().role, QAccessible::Notification);
        EXPECT_EQ(alerts.back().name, message);
        // A notification that appears is what the Linux bus carries to a screen reader.
        const auto shown = events.of(QAccessible::ObjectShow, bar);
        ASSERT_FALSE(shown.empty()) << message.toStdString();
        EXPECT_EQ(shown.back().name, message);
    }
    EXPECT_EQ(events.of(QAccessible::Alert, bar).size(), 2U);
    EXPECT_EQ(events.of(QAccessible::ObjectShow, bar).size(), 2U) << "the second message appears anew";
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
    EXPECT_FALSE(selected("railRapidTest"));
    EXPECT_FALSE(selected("railReports"));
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

TEST_F(DesktopShellTest, inTheWindowOfASmallScreenEveryFieldKeepsItsHeightAndThePageScrolls) {
    const ProgramTheme theme;
    open();
    // The window as it opens on a 1024 x 600 screen.
    m_window->resize(1004, 580);
    ASSERT_NO_FATAL_FAILURE(test::clickWhenReady(m_shell, "selectManually"));
    choose("brand", "Volvo");
    choose("model", "EX40");
    auto* bar = part<QScrollArea>("pageScroll")->verticalScrollBar();
    for (const ShellPage shown : {ShellPage::rapidTest, ShellPage::reports, ShellPage::account}) {
        controller().navigate(shown);
        ASSERT_TRUE(reaches(shown));
        settleLayout(m_window.get());
        EXPECT_THAT(squeezedControls(m_shell), ::testing::IsEmpty()) << static_cast<int>(shown);
    }
    EXPECT_GT(bar->maximum(), 0) << "the account page is taller than the window and scrolls";
}

} // namespace
} // namespace kelvara::test
