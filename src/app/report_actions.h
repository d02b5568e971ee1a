#pragma once

#include <QWidget>

#include <string>

class QFrame;
class QPushButton;

namespace kelvara {

class ReportsController;

/// "View PDF", "Save PDF" and "Copy report link" of one report, with the box that shows a failed
/// open or save of this report only.
class ReportActions final : public QWidget {
    Q_OBJECT
public:
    ReportActions(ReportsController& reports, std::string downloadUrl, std::string certificateId,
                  QWidget* parent = nullptr);

    void refresh();
    QPushButton* viewPdf() const { return m_view; }

private:
    ReportsController& m_reports;
    std::string m_downloadUrl;
    std::string m_certificateId;
    QFrame* m_failure{nullptr};
    QPushButton* m_view{nullptr};
    QPushButton* m_save{nullptr};
};

} // namespace kelvara
