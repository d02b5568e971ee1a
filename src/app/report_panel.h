#pragma once

#include "app/report_form_rules.h"

#include <QWidget>

#include <functional>
#include <string>

class QFrame;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace kelvara {

class ReportActions;
class ReportsController;

/// What the report form's button says.
QString generateButtonLabel(bool busy, bool unconfirmed);

/// The report part of the test page: the report form until the report exists, then the ready
/// panel with its actions and notices. The test page hands in the reading, the selection and the
/// start of a new test.
class ReportPanel final : public QWidget {
    Q_OBJECT
public:
    struct Inputs {
        std::function<ReportReading()> reading;
        std::function<ReportSelection()> selection;
        std::function<void()> newTest;
        /// What the reading found, shown under the form's title; the panel takes it over.
        QWidget* readingSummary{nullptr};
    };

    ReportPanel(ReportsController& reports, Inputs inputs, QWidget* parent = nullptr);

    /// What the user does next here: "Generate report" until the report exists, then "View PDF".
    QWidget* nextStepControl() const;

private:
    QWidget* makeForm();
    QWidget* makeReady();
    void refresh();

    ReportsController& m_reports;
    Inputs m_inputs;
    QWidget* m_form{nullptr};
    QFrame* m_formError{nullptr};
    QFrame* m_unconfirmed{nullptr};
    QPushButton* m_generate{nullptr};
    QWidget* m_ready{nullptr};
    QVBoxLayout* m_readyContent{nullptr};
    QWidget* m_readyDetails{nullptr};
    ReportActions* m_readyActions{nullptr};
    QPushButton* m_newTest{nullptr};
    std::string m_shownCertificate;
};

} // namespace kelvara
