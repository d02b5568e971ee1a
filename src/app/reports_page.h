#pragma once

#include "cloud/report_records.h"
#include "core/json.h"

#include <QWidget>

#include <string>
#include <vector>

class QPushButton;
class QVBoxLayout;

namespace kelvara {

class ReportActions;
class ReportsController;

/// "My Battery Reports": the history with each report's actions and dealer insight, and the
/// reports whose submission is not confirmed, with their retry.
class ReportsPage final : public QWidget {
    Q_OBJECT
public:
    explicit ReportsPage(ReportsController& reports, QWidget* parent = nullptr);

private:
    void rebuildLists();
    void refresh();
    QWidget* historyPanel(const Json& entry);
    QWidget* pendingPanel(const PreparedReport& report);

    ReportsController& m_reports;
    QPushButton* m_refresh{nullptr};
    QVBoxLayout* m_listLayout{nullptr};
    QWidget* m_lists{nullptr};
    std::string m_listedReports; ///< the certificate ids the lists were built from
    std::vector<ReportActions*> m_actions;
    std::vector<QPushButton*> m_busyButtons;
};

} // namespace kelvara
