#include "app/report_panel.h"

#include "app/customer_presentation.h"
#include "app/page_parts.h"
#include "app/report_actions.h"
#include "app/reports_controller.h"
#include "app/shell_controller.h"
#include "app/view_helpers.h"
#include "core/async.h"

#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace kelvara {

QString generateButtonLabel(bool busy, bool unconfirmed) {
    if (busy) {
        return "Generating report\u2026";
    }
    return unconfirmed ? "Review and retry report" : "Generate report";
}

ReportPanel::ReportPanel(ReportsController& reports, Inputs inputs, QWidget* parent)
    : QWidget(parent), m_reports(reports), m_inputs(std::move(inputs)) {
    setObjectName("reportPanel");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(makeForm());
    layout->addWidget(makeReady());
    connect(&reports, &ReportsController::changed, this, &ReportPanel::refresh);
    connect(&reports.shell(), &ShellController::stateChanged, this, &ReportPanel::refresh);
    refresh();
}

QWidget* ReportPanel::makeForm() {
    auto* content = new QVBoxLayout;
    content->setSpacing(12);
    content->addWidget(sectionTitle("Battery reading finished"));
    if (m_inputs.readingSummary) {
        content->addWidget(m_inputs.readingSummary);
    }
    m_formError = feedback("Report needs attention", {});
    m_formError->setObjectName("reportError");
    content->addWidget(m_formError);
    m_unconfirmed = notice(report_text::kUnconfirmedNotice, NoticeTone::warning);
    m_unconfirmed->setObjectName("reportUnconfirmed");
    content->addWidget(m_unconfirmed);
    m_generate = namedButton("generateReport", "Generate report");
    m_generate->setProperty("role", "primary");
    content->addWidget(m_generate, 0, Qt::AlignLeft);
    connect(m_generate, &QPushButton::clicked, this,
            [this] { detach(m_reports.generate(m_inputs.reading(), m_inputs.selection())); });
    m_form = panel(content, area_key::kReport);
    return m_form;
}

QWidget* ReportPanel::makeReady() {
    m_readyContent = new QVBoxLayout;
    m_readyContent->setSpacing(12);
    auto* mark = new QLabel;
    mark->setPixmap(style()->standardIcon(QStyle::SP_DialogApplyButton).pixmap(32, 32));
    mark->setAccessibleName("Success");
    m_readyContent->addWidget(mark);
    m_readyContent->addWidget(sectionTitle("Your battery report is ready"));
    m_newTest = namedButton("testAnotherVehicle", "Test another vehicle");
    m_readyContent->addWidget(m_newTest, 0, Qt::AlignLeft);
    connect(m_newTest, &QPushButton::clicked, this, [this] { m_inputs.newTest(); });
    m_ready = panel(m_readyContent, "reportReady");
    return m_ready;
}

QWidget* ReportPanel::nextStepControl() const {
    if (!m_reports.state().result) {
        return m_generate;
    }
    return m_readyActions ? m_readyActions->viewPdf() : nullptr;
}

void ReportPanel::refresh() {
    const ShellState& shell = m_reports.shell().state();
    const ReportsState& state = m_reports.state();
    const bool busy = m_reports.shell().windowBusy();
    m_form->setVisible(!state.result);
    m_ready->setVisible(state.result.has_value());

    const bool failed = shell.actionError && shell.area == shell_area::kReport;
    m_formError->setVisible(failed);
    setFeedbackMessage(m_formError, QString::fromStdString(failed ? customerError(*shell.actionError) : ""));
    m_unconfirmed->setVisible(state.unconfirmed);
    const QString label = generateButtonLabel(busy, state.unconfirmed);
    m_generate->setText(label);
    m_generate->setAccessibleName(label);
    m_generate->setEnabled(!busy);
    m_newTest->setEnabled(!busy);

    const std::string certificate = state.result ? state.result->certificateId : std::string();
    if (certificate != m_shownCertificate) {
        m_shownCertificate = certificate;
        if (m_readyDetails) {
            m_readyDetails->hide();
            m_readyDetails->deleteLater();
            m_readyDetails = nullptr;
            m_readyActions = nullptr;
        }
        if (state.result) {
            m_readyDetails = new QWidget;
            auto* details = new QVBoxLayout(m_readyDetails);
            details->setContentsMargins(0, 0, 0, 0);
            m_readyActions = new ReportActions(m_reports, state.result->downloadUrl, state.result->certificateId);
            details->addWidget(m_readyActions);
            for (const auto& warning : customerReportWarnings(state.result->warnings)) {
                auto* box = notice(QString::fromStdString(warning), NoticeTone::warning);
                box->setObjectName("reportWarning");
                details->addWidget(box);
            }
            m_readyContent->insertWidget(m_readyContent->indexOf(m_newTest), m_readyDetails);
        }
    }
    if (m_readyActions) {
        m_readyActions->refresh();
    }
}

} // namespace kelvara
