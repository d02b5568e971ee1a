#include "app/desktop_shell.h"

#include "app/account_page.h"
#include "app/menu_button.h"
#include "app/message_bar.h"
#include "app/navigation_rail.h"
#include "app/report_backend.h"
#include "app/reports_controller.h"
#include "app/reports_page.h"
#include "app/rapid_test_page.h"
#include "platform/http/http_client.h"
#include "app/view_helpers.h"
#include "cloud/auth_session_service.h"
#include "session/scan_controller.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace kelvara {
namespace {

/// The company name takes at most this share of the window's width.
constexpr double kCompanyWidthShare = 0.45;
constexpr int kMessageBarMaxWidth = 720;

} // namespace

DesktopShell::DesktopShell(AuthSessionService& account, ShellServices services, QWidget* parent)
    : QWidget(parent), m_controller(new ShellController(account, std::move(services), this)),
      m_desktop(std::make_unique<SystemDesktopIntegration>(this)),
      m_reports(new ReportsController(*m_controller, reportBackendOf(m_controller->reports()), *m_desktop,
                                      makeHttpClientFactory(), this)) {
    setObjectName("desktopShell");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(makeAppBar());
    auto* main = new QHBoxLayout;
    main->setSpacing(0);
    main->addWidget(makeRail());
    main->addWidget(makePageBody(), 1);
    layout->addLayout(main, 1);

    connect(m_controller, &ShellController::stateChanged, this, &DesktopShell::refresh);
    connect(m_controller, &ShellController::revealRequested, this, &DesktopShell::reveal);
    connect(m_controller, &ShellController::scrollToTopRequested, this, &DesktopShell::scrollToTop);
    connect(m_controller, &ShellController::messageRequested, this, &DesktopShell::showMessage);
    connect(&account, &AuthSessionService::changed, this, &DesktopShell::showSessionNotice);
    setTabOrder(m_accountMenu, m_railRapidTest);
    refresh();
}

QWidget* DesktopShell::makeAppBar() {
    auto* bar = new QFrame;
    bar->setProperty("role", "appBar");
    auto* layout = new QHBoxLayout(bar);
    layout->setContentsMargins(20, 10, 16, 10);
    layout->setSpacing(12);
    layout->addWidget(brandMark(34));
    auto* title = new QLabel("Kelvara");
    title->setProperty("role", "section");
    layout->addWidget(title);
    layout->addStretch(1);
    m_company = new QLabel;
    m_company->setObjectName("companyName");
    m_company->setProperty("role", "muted");
    layout->addWidget(m_company);

    m_accountMenu = new MenuButton;
    m_accountMenu->setObjectName("accountMenu");
    m_accountMenu->setToolTip("Account menu");
    m_accountMenu->setAccessibleName("Account menu");
    m_accountMenu->setText("Account \u25BE");
    QMenu* menu = m_accountMenu->entries();
    menu->setObjectName("accountMenuList");
    menu->setAccessibleName("Account menu");
    auto* accountEntry = menu->addAction("Account");
    accountEntry->setObjectName("accountMenuAccount");
    auto* checkEntry = menu->addAction("Check for updates");
    checkEntry->setObjectName("accountMenuCheckForUpdates");
    auto* signOutEntry = menu->addAction("Sign out");
    signOutEntry->setObjectName("accountMenuSignOut");
    connect(accountEntry, &QAction::triggered, this, [this] { m_controller->navigate(ShellPage::account); });
    connect(checkEntry, &QAction::triggered, this, [this] { m_controller->checkForUpdates(); });
    connect(signOutEntry, &QAction::triggered, this, [this] { m_controller->signOut(); });
    layout->addWidget(m_accountMenu);
    return bar;
}

QWidget* DesktopShell::makeRail() {
    m_rail = new NavigationRail;
    m_railRapidTest = m_rail->addDestination("railRapidTest", "Rapid Test", static_cast<int>(ShellPage::rapidTest));
    m_rail->addDestination("railReports", "Reports", static_cast<int>(ShellPage::reports));
    connect(m_rail, &NavigationRail::destinationPressed, this, [this](int id) {
        const auto page = static_cast<ShellPage>(id);
        if (page != m_controller->state().page && !m_controller->windowBusy()) {
            m_controller->navigate(page);
        }
    });
    return m_rail;
}

QWidget* DesktopShell::makePageBody() {
    auto* area = new QWidget;
    auto* areaLayout = new QVBoxLayout(area);
    areaLayout->setContentsMargins(0, 0, 0, 0);
    areaLayout->setSpacing(0);
    m_body = new QStackedWidget;

    auto* loading = new QWidget;
    auto* loadingLayout = new QVBoxLayout(loading);
    auto* progress = new QProgressBar;
    progress->setObjectName("pageLoading");
    progress->setAccessibleName("Loading");
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setFixedWidth(220);
    loadingLayout->addWidget(progress, 0, Qt::AlignCenter);
    m_body->addWidget(loading);

    auto* column = new QWidget;
    column->setObjectName("pageColumn");
    column->setMaximumWidth(kPageMaxWidth);
    auto* columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(0, 28, 0, 28);
    columnLayout->setSpacing(20);
    m_pageError = feedback("This action needs attention", {});
    m_pageError->setObjectName("pageError");
    m_pageErrorMessage = m_pageError->findChild<QLabel*>("feedbackMessage");
    columnLayout->addWidget(m_pageError);
    // In page order, the page whose number the state holds shown. Hidden pages take no room, so
    // the column is as tall as the page shown and one that fits shows no scroll bar.
    m_pages = {new RapidTestPage(*m_controller, *m_reports, *m_desktop), new ReportsPage(*m_reports),
               new AccountPage(*m_controller, *m_desktop)};
    for (QWidget* page : m_pages) {
        columnLayout->addWidget(page);
    }
    columnLayout->addStretch(1);

    auto* content = new QWidget;
    auto* centred = new QHBoxLayout(content);
    centred->setContentsMargins(28, 0, 28, 0);
    // The column takes the width up to its maximum; what is left is shared by both sides.
    centred->addStretch(1);
    centred->addWidget(column, 1000);
    centred->addStretch(1);
    m_pageScroll = new QScrollArea;
    m_pageScroll->setObjectName("pageScroll");
    m_pageScroll->setWidgetResizable(true);
    m_pageScroll->setFocusPolicy(Qt::NoFocus);
    m_pageScroll->verticalScrollBar()->setAccessibleName("Page");
    m_pageScroll->setWidget(content);
    m_body->addWidget(m_pageScroll);
    areaLayout->addWidget(m_body, 1);

    m_messageBar = new MessageBar;
    // Centred between stretches rather than by alignment: an aligned item gets its one-line size
    // hint, which cuts a wrapped message to its first line.
    m_messageBar->setMaximumWidth(kMessageBarMaxWidth);
    m_messageBar->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    auto* barRow = new QHBoxLayout;
    barRow->setContentsMargins(16, 0, 16, 0);
    barRow->addStretch(1);
    barRow->addWidget(m_messageBar);
    barRow->addStretch(1);
    areaLayout->addLayout(barRow);
    areaLayout->addSpacing(12);
    return area;
}

void DesktopShell::refresh() {
    const ShellFrameView view = shellFrameView(m_controller->state(), m_controller->scan().state().busy);
    showCompanyName();
    m_accountMenu->setEnabled(view.accountMenuEnabled);
    m_rail->setDestinationsEnabled(view.railEnabled);
    m_rail->setCurrent(view.railSelection ? std::optional<int>(static_cast<int>(*view.railSelection)) : std::nullopt);
    m_body->setCurrentIndex(view.loadingIndicator ? 0 : 1);
    m_pageError->setVisible(view.pageError.has_value());
    const QString error = QString::fromStdString(view.pageError.value_or(""));
    m_pageErrorMessage->setText(error);
    m_pageErrorMessage->setAccessibleName(error);
    showPage(m_controller->state().page);
}

void DesktopShell::showPage(ShellPage page) {
    const int shown = static_cast<int>(page);
    for (int index = 0; index < static_cast<int>(m_pages.size()); ++index) {
        m_pages[static_cast<std::size_t>(index)]->setVisible(index == shown);
    }
}

QWidget* DesktopShell::currentPage() const {
    return m_pages[static_cast<std::size_t>(m_controller->state().page)];
}

void DesktopShell::showCompanyName() {
    const QString name = QString::fromStdString(m_controller->account().companyName());
    const int limit = static_cast<int>(width() * kCompanyWidthShare);
    m_company->setText(m_company->fontMetrics().elidedText(name, Qt::ElideRight, limit));
    m_company->setToolTip(name);
    m_company->setAccessibleName(name);
}

void DesktopShell::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    showCompanyName();
}

void DesktopShell::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    showSessionNotice();
}

void DesktopShell::showSessionNotice() {
    const auto& notice = m_controller->account().sessionNotice();
    if (!notice || m_sessionNoticeShown || !isVisible()) {
        return;
    }
    m_sessionNoticeShown = true;
    m_controller->message(QString::fromStdString(*notice));
}

void DesktopShell::reveal(const QString& areaKey, bool focusTestPanel) {
    // After the state change has been drawn, so that the panel's place is known.
    QTimer::singleShot(0, this, [this, areaKey, focusTestPanel] {
        auto* target = currentPage()->findChild<QWidget*>(areaKey);
        if (!isVisible() || !target) {
            return;
        }
        auto* bar = m_pageScroll->verticalScrollBar();
        const int top = target->mapTo(m_pageScroll->widget(), QPoint(0, 0)).y();
        auto* animation = new QPropertyAnimation(bar, "value", this);
        animation->setDuration(static_cast<int>(kRevealDuration.count()));
        animation->setEndValue(std::min(top, bar->maximum()));
        if (focusTestPanel) {
            const QPointer<QWidget> focus(target);
            connect(animation, &QPropertyAnimation::finished, this, [focus] {
                // Focus already on a control of the panel (the step that comes next) stays there.
                if (focus && !focus->isAncestorOf(focus->window()->focusWidget())) {
                    focus->setFocus(Qt::OtherFocusReason);
                }
            });
        }
        animation->start(QAbstractAnimation::DeleteWhenStopped);
    });
}

void DesktopShell::scrollToTop() {
    QTimer::singleShot(0, this, [this] {
        if (isVisible()) {
            m_pageScroll->verticalScrollBar()->setValue(0);
        }
    });
}

void DesktopShell::showMessage(const QString& text) {
    if (!isVisible()) {
        return;
    }
    m_messageBar->showMessage(text, m_messageDuration);
}

} // namespace kelvara
