#include "app/report_actions.h"

#include "app/customer_presentation.h"
#include "app/page_parts.h"
#include "app/reports_controller.h"
#include "app/shell_controller.h"
#include "app/view_helpers.h"
#include "core/async.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace kelvara {

ReportActions::ReportActions(ReportsController& reports, std::string downloadUrl, std::string certificateId,
                             QWidget* parent)
    : QWidget(parent), m_reports(reports), m_downloadUrl(std::move(downloadUrl)),
      m_certificateId(std::move(certificateId)) {
    setObjectName("reportActions");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_failure = feedback({}, {});
    layout->addWidget(m_failure);
    m_view = namedButton("viewPdf", "View PDF");
    m_save = namedButton("savePdf", "Save PDF");
    auto* copy = namedButton("copyReportLink", "Copy report link");
    layout->addLayout(buttonRow({m_view, m_save, copy}));
    connect(m_view, &QPushButton::clicked, this, [this] { detach(m_reports.open(m_downloadUrl)); });
    connect(m_save, &QPushButton::clicked, this, [this] { detach(m_reports.savePdf(m_downloadUrl, m_certificateId)); });
    connect(copy, &QPushButton::clicked, this, [this] { m_reports.copyLink(m_downloadUrl); });
    refresh();
}

void ReportActions::refresh() {
    const ShellState& shell = m_reports.shell().state();
    const ReportsState& reports = m_reports.state();
    const bool failed = shell.actionError && shell.area == shell_area::kReportFile && reports.fileUrl == m_downloadUrl;
    m_failure->setVisible(failed);
    // Only the visible box carries the area's name, so that it is the one brought into view.
    m_failure->setObjectName(failed ? area_key::kReportFile : "reportFileFailure");
    if (failed) {
        const QString title = reports.fileOpened ? "Couldn't open the report" : "Couldn't save the PDF";
        setFeedbackTitle(m_failure, title);
        setFeedbackMessage(m_failure, QString::fromStdString(reports.fileOpened ? report_text::kOpenFailureText
                                                                                : customerError(*shell.actionError)));
    }
    const bool busy = m_reports.shell().windowBusy();
    m_view->setEnabled(!busy);
    m_save->setEnabled(!busy);
}

} // namespace kelvara
