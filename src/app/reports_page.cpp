#include "app/reports_page.h"

#include "app/page_parts.h"
#include "app/report_actions.h"
#include "app/report_form_rules.h"
#include "app/reports_controller.h"
#include "app/shell_controller.h"
#include "app/view_helpers.h"
#include "core/async.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace kelvara {
namespace {

std::string memberText(const Json& object, const char* key) {
    return object.is_object() && object.contains(key) && object[key].is_string() ? object[key].get<std::string>()
                                                                                 : std::string();
}

std::string listSignature(const ReportsState& state) {
    std::string signature;
    for (const auto& entry : state.history) {
        signature += memberText(entry, "certificate_id") + memberText(entry, "download_url") + "\n";
    }
    signature += "|";
    for (const auto& report : state.pending) {
        signature += report.certificateId + "\n";
    }
    return signature;
}

} // namespace

ReportsPage::ReportsPage(ReportsController& reports, QWidget* parent) : QWidget(parent), m_reports(reports) {
    setObjectName("page-1");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(20);
    auto* top = new QHBoxLayout;
    top->addWidget(heading("My Battery Reports", "View and save reports created on this computer."), 1);
    m_refresh = namedButton("refreshReports", "Refresh");
    top->addWidget(m_refresh, 0, Qt::AlignTop);
    layout->addLayout(top);
    m_listLayout = new QVBoxLayout;
    m_listLayout->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(m_listLayout);
    layout->addStretch(1);

    connect(m_refresh, &QPushButton::clicked, this, [this] { detach(m_reports.refresh()); });
    connect(&reports, &ReportsController::changed, this, &ReportsPage::refresh);
    connect(&reports.shell(), &ShellController::stateChanged, this, &ReportsPage::refresh);
    rebuildLists();
    refresh();
}

void ReportsPage::rebuildLists() {
    const ReportsState& state = m_reports.state();
    m_listedReports = listSignature(state);
    m_actions.clear();
    m_busyButtons.clear();
    if (m_lists) {
        // A button of the old lists may be the sender of the signal that got us here.
        m_lists->hide();
        m_lists->deleteLater();
    }
    m_lists = new QWidget;
    m_lists->setObjectName("reportLists");
    auto* layout = new QVBoxLayout(m_lists);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);
    if (state.history.empty() && state.pending.empty()) {
        auto* content = new QVBoxLayout;
        content->addWidget(selectableText("Your completed reports will appear here after a battery test."));
        layout->addWidget(panel(content, "noReports"));
    }
    for (const auto& entry : state.history) {
        layout->addWidget(historyPanel(entry));
    }
    if (!state.pending.empty()) {
        layout->addWidget(
            heading("Reports awaiting confirmation", "Check whether the report is already ready before retrying."));
        for (const auto& report : state.pending) {
            layout->addWidget(pendingPanel(report));
        }
    }
    m_listLayout->addWidget(m_lists);
}

QWidget* ReportsPage::historyPanel(const Json& entry) {
    const std::string certificateId = memberText(entry, "certificate_id");
    auto* content = new QVBoxLayout;
    content->setSpacing(10);
    content->addWidget(
        sectionTitle(QString::fromStdString(memberText(entry, "brand") + " " + memberText(entry, "model"))));
    auto* line = selectableText(QString::fromStdString(historyDetailLine(entry)));
    line->setObjectName("historyLine");
    content->addWidget(line);
    auto* actions = new ReportActions(m_reports, memberText(entry, "download_url"), certificateId);
    m_actions.push_back(actions);
    content->addWidget(actions);
    if (entry.is_object() && entry.contains("dealer_insight") && !entry["dealer_insight"].is_null()) {
        auto* insight = namedButton("viewDealerInsight", "View dealer insight");
        std::string language = memberText(entry, "report_language");
        if (language.empty()) {
            language = "en";
        }
        connect(insight, &QPushButton::clicked, this,
                [this, certificateId, language] { detach(m_reports.viewDealerInsight(certificateId, language)); });
        m_busyButtons.push_back(insight);
        content->addWidget(insight, 0, Qt::AlignLeft);
    }
    auto* card = panel(content);
    card->setObjectName(QString::fromStdString("historyEntry-" + certificateId));
    return card;
}

QWidget* ReportsPage::pendingPanel(const PreparedReport& report) {
    auto* content = new QVBoxLayout;
    content->setSpacing(10);
    const std::string title = memberText(report.payload, "brand") + " " + memberText(report.payload, "model");
    auto* text = selectableText(QString::fromStdString(title + "\n" + reportDateText(Json(report.testTimeText()))));
    content->addWidget(text);
    auto* retry = namedButton("retryPendingReport", "Review and retry");
    connect(retry, &QPushButton::clicked, this, [this, report] { detach(m_reports.retryPending(report)); });
    m_busyButtons.push_back(retry);
    content->addWidget(retry, 0, Qt::AlignLeft);
    auto* card = panel(content);
    card->setObjectName(QString::fromStdString("pendingReport-" + report.certificateId));
    return card;
}

void ReportsPage::refresh() {
    if (listSignature(m_reports.state()) != m_listedReports) {
        rebuildLists();
    }
    const bool busy = m_reports.shell().windowBusy();
    m_refresh->setEnabled(!busy);
    for (auto* button : m_busyButtons) {
        button->setEnabled(!busy);
    }
    for (auto* actions : m_actions) {
        actions->refresh();
    }
}

} // namespace kelvara
