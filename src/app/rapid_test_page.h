#pragma once

#include "app/rapid_test_page_dialogs.h"
#include "app/rapid_test_status_panel.h"

#include <QIcon>
#include <QPointer>
#include <QWidget>

#include <optional>
#include <string>
#include <vector>

class QComboBox;
class QFrame;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace kelvara {

class DesktopIntegration;
class DiagnosticActions;
class ReportPanel;
class ReportsController;
class ShellController;
struct ReportReading;
struct ReportSelection;

/// The "Rapid Test" page: the progress row, the vehicle selection or its summary, the test
/// status panel and the report area. A thin view of the main window's state: every control is
/// made once, and each state change only sets texts, choices, visibility and enablement.
class RapidTestPage final : public QWidget {
    Q_OBJECT
public:
    RapidTestPage(ShellController& shell, ReportsController& reports, DesktopIntegration& desktop,
                  QWidget* parent = nullptr);
    ~RapidTestPage() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void placeChangeVehicle(bool onTitleRow);
    QWidget* makeSteps();
    QFrame* makeSelectionPanel();
    QWidget* makeLookupMode();
    QWidget* makeManualMode();
    QFrame* makeSummaryPanel();
    QFrame* makeStatusPanel(DesktopIntegration& desktop);
    ReportPanel* makeReportPanel(ReportsController& reports);
    ReportReading reportReading() const;
    ReportSelection reportSelection() const;
    void connectControls();

    void refresh();
    /// Whether the window's focus is on this page, or nowhere.
    bool holdsFocus() const;
    /// The control of what the user does next, where the focus goes when that changes.
    QWidget* nextStepControl(const RapidTestPageSections& sections, const std::optional<TestStatusView>& status) const;
    /// Focuses the next step's control once, when it is new and the focus was on this page.
    void followNextStep(QWidget* control, bool focusHere);
    void focusNextStep();
    void refreshSteps();
    void refreshSelection(bool busy);
    void showRegistration();
    void refillModels();
    void refillYears();
    void refillVariants();
    void refreshSummary(bool busy);
    void refreshStatus(const TestStatusView& view);
    void refreshDecodedValues();

    ShellController& m_shell;
    /// The window's controller may go first when the window is taken down.
    QPointer<ShellController> m_shellAlive;
    RapidTestPageDialogBoxes m_dialogs;

    std::vector<QLabel*> m_steps;

    QFrame* m_selectionPanel{nullptr};
    QLabel* m_selectionTitle{nullptr};
    QLabel* m_selectionNotice{nullptr};
    QFrame* m_lookupError{nullptr};
    QLabel* m_lookupErrorMessage{nullptr};
    QLabel* m_selectionHint{nullptr};
    QWidget* m_lookupMode{nullptr};
    QLineEdit* m_registration{nullptr};
    QComboBox* m_country{nullptr};
    QPushButton* m_lookupButton{nullptr};
    QPushButton* m_selectManually{nullptr};
    QWidget* m_lookupBusy{nullptr};
    QWidget* m_manualMode{nullptr};
    QComboBox* m_brand{nullptr};
    QComboBox* m_model{nullptr};
    QComboBox* m_modelYear{nullptr};
    QFrame* m_catalogueNotice{nullptr};
    QWidget* m_variantBox{nullptr};
    QComboBox* m_variant{nullptr};
    QPushButton* m_confirmVehicle{nullptr};
    QPushButton* m_backToLookup{nullptr};
    std::vector<VehicleVariant> m_variantChoices;
    /// What the dropdowns were last filled for; they are refilled only when it changes.
    std::string m_modelsFor;
    std::string m_yearsFor;
    std::vector<int> m_offeredYears;
    std::string m_variantsFor;

    QFrame* m_summaryPanel{nullptr};
    QLabel* m_summaryTitle{nullptr};
    QLabel* m_summaryLine{nullptr};
    QPushButton* m_changeVehicle{nullptr};
    QHBoxLayout* m_summaryTitleRow{nullptr};
    QHBoxLayout* m_summaryBelow{nullptr};

    QFrame* m_statusPanel{nullptr};
    QFrame* m_failedBox{nullptr};
    QLabel* m_failedTitle{nullptr};
    QLabel* m_failedMessage{nullptr};
    QLabel* m_statusTitle{nullptr};
    QLabel* m_statusText{nullptr};
    QLabel* m_authorizingStatus{nullptr};
    QLabel* m_authorizingNote{nullptr};
    QProgressBar* m_progress{nullptr};
    QLabel* m_stopNote{nullptr};
    QWidget* m_cableGuide{nullptr};
    QLabel* m_cableGuideTitle{nullptr};
    QLabel* m_cableGuideText{nullptr};
    QPushButton* m_checkCableGuide{nullptr};
    QPushButton* m_closeCableGuide{nullptr};
    QFrame* m_cableNotice{nullptr};
    QLabel* m_cableNoticeText{nullptr};
    QPushButton* m_readBattery{nullptr};
    QPushButton* m_stopTest{nullptr};
    QPushButton* m_toggleHelp{nullptr};
    QPushButton* m_startCableGuide{nullptr};
    QWidget* m_helpSection{nullptr};
    QLabel* m_supportReference{nullptr};
    DiagnosticActions* m_diagnosticActions{nullptr};
    std::string m_announcedFailure;

    ReportPanel* m_reportPanel{nullptr};
    QLabel* m_decodedValues{nullptr};
    // The icons the view switches between, made once, spaced from their labels.
    QIcon m_lookupIcon;
    QIcon m_lookupBusyIcon;
    QIcon m_startIcon;
    QIcon m_retryIcon;

    QPointer<QWidget> m_nextStep;
    bool m_nextStepFocused{false};
};

} // namespace kelvara
