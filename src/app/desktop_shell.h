#pragma once

#include "app/desktop_integration.h"
#include "app/shell_controller.h"

#include <QWidget>

#include <array>
#include <chrono>
#include <memory>
#include <optional>

class QFrame;
class QLabel;
class QScrollArea;
class QStackedWidget;

namespace kelvara {

class MenuButton;
class MessageBar;
class NavigationRail;
class RailDestination;
class ReportsController;

/// The main window's frame: the app bar with the company and the account menu, the navigation
/// rail, the scrolling page body and the message bar. A thin view of its ShellController: every
/// change of the controller's state redraws it, and nothing here is made twice.
class DesktopShell final : public QWidget {
    Q_OBJECT
public:
    static constexpr int kPageMaxWidth = 1040;
    static constexpr std::chrono::milliseconds kRevealDuration{220};
    static constexpr std::chrono::milliseconds kMessageDuration{4000};

    DesktopShell(AuthSessionService& account, ShellServices services, QWidget* parent = nullptr);

    ShellController& controller() { return *m_controller; }
    ReportsController& reports() { return *m_reports; }
    /// How long a message stays; tests shorten it.
    void setMessageDuration(std::chrono::milliseconds duration) { m_messageDuration = duration; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    QWidget* makeAppBar();
    QWidget* makeRail();
    QWidget* makePageBody();
    void refresh();
    void showPage(ShellPage page);
    QWidget* currentPage() const;
    void showCompanyName();
    void reveal(const QString& areaKey, bool focusTestPanel);
    void scrollToTop();
    void showMessage(const QString& text);
    /// Tells the user once that the session will not outlive the program; waits until shown.
    void showSessionNotice();

    ShellController* m_controller{nullptr};
    std::unique_ptr<DesktopIntegration> m_desktop;
    ReportsController* m_reports{nullptr};
    QLabel* m_company{nullptr};
    MenuButton* m_accountMenu{nullptr};
    NavigationRail* m_rail{nullptr};
    RailDestination* m_railRapidTest{nullptr}; ///< where Tab goes after the account menu
    QStackedWidget* m_body{nullptr};
    QScrollArea* m_pageScroll{nullptr};
    QFrame* m_pageError{nullptr};
    QLabel* m_pageErrorMessage{nullptr};
    /// The test, reports and account pages, in page order.
    std::array<QWidget*, 3> m_pages{};
    MessageBar* m_messageBar{nullptr};
    std::chrono::milliseconds m_messageDuration{kMessageDuration};
    bool m_sessionNoticeShown{false};
};

} // namespace kelvara
