#include "app/rapid_test_page.h"

#include "app/customer_presentation.h"
#include "app/diagnostic_actions.h"
#include "app/dropdown.h"
#include "app/page_parts.h"
#include "app/report_panel.h"
#include "app/reports_controller.h"
#include "app/shell_controller.h"
#include "app/attempt_settings.h"
#include "app/rapid_test_status_panel.h"
#include "app/vehicle_selection.h"
#include "app/view_helpers.h"
#include "session/scan_controller.h"

#include <QAccessible>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

namespace kelvara {
namespace {

/// Fields stand two to a row from this width on.
constexpr int kTwoColumnWidth = 616;
constexpr int kFieldSpacing = 16;
constexpr int kVariantLabelWidth = 420;
/// Narrower summaries put "Change vehicle" below the vehicle's line.
constexpr int kSummaryRowWidth = 540;

QString qText(const std::string& text) {
    return QString::fromStdString(text);
}

/// Lays its fields out two per row when it is wide enough, else one per row.
class FormGrid final : public QWidget {
public:
    explicit FormGrid(std::vector<QWidget*> fields) : m_fields(std::move(fields)) {
        m_layout = new QGridLayout(this);
        m_layout->setContentsMargins(0, 0, 0, 0);
        m_layout->setHorizontalSpacing(kFieldSpacing);
        m_layout->setVerticalSpacing(kFieldSpacing);
        arrange(1);
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        arrange(event->size().width() >= kTwoColumnWidth ? 2 : 1);
    }

private:
    void arrange(int columns) {
        if (columns == m_columns) {
            return;
        }
        m_columns = columns;
        for (QWidget* field : m_fields) {
            m_layout->removeWidget(field);
        }
        for (std::size_t i = 0; i < m_fields.size(); ++i) {
            const int index = static_cast<int>(i);
            m_layout->addWidget(m_fields[i], index / columns, index % columns);
        }
        for (int column = 0; column < 2; ++column) {
            m_layout->setColumnStretch(column, column < columns ? 1 : 0);
        }
    }

    std::vector<QWidget*> m_fields;
    QGridLayout* m_layout{nullptr};
    int m_columns{0};
};

/// A labelled input: the label above, named for assistive technology after it.
QWidget* labelledField(const QString& label, QWidget* input) {
    auto* field = new QWidget;
    auto* layout = new QVBoxLayout(field);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto* caption = new QLabel(label);
    caption->setProperty("role", "muted");
    caption->setBuddy(input);
    layout->addWidget(caption);
    layout->addWidget(input);
    input->setAccessibleName(label);
    return field;
}

QComboBox* dropdown(const char* key) {
    return new Dropdown(key);
}

QPushButton* button(const QString& label, const char* key, const char* role = nullptr) {
    QPushButton* control = namedButton(key, label);
    control->setAutoDefault(false);
    if (role) {
        control->setProperty("role", role);
    }
    return control;
}

void setLabel(QPushButton* control, const QString& label) {
    if (control->text() != label) {
        control->setText(label);
        control->setAccessibleName(label);
    }
}

void setTextOf(QLabel* label, const QString& text) {
    if (label->text() != text) {
        label->setText(text);
        label->setAccessibleName(text);
    }
}

/// Fills a dropdown without telling anyone: only the user's own choices are acted on.
void refill(QComboBox* box, const QStringList& items, int current) {
    const QSignalBlocker blocker(box);
    box->clear();
    box->addItems(items);
    box->setCurrentIndex(current);
}

QVBoxLayout* column(int spacing = 12) {
    auto* layout = new QVBoxLayout;
    layout->setSpacing(spacing);
    return layout;
}

/// A small car in side view, drawn in the text colour.
QPixmap carPicture(const QColor& colour) {
    constexpr int kSide = 24;
    QPixmap picture(kSide, kSide);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawRoundedRect(QRectF(2, 10, 20, 7), 2.5, 2.5);
    painter.drawRoundedRect(QRectF(6, 5.5, 11, 7), 3, 3);
    painter.setBrush(QColor(0x11, 0x17, 0x1b));
    painter.drawEllipse(QPointF(7, 17.5), 3, 3);
    painter.drawEllipse(QPointF(17, 17.5), 3, 3);
    painter.setBrush(colour);
    painter.drawEllipse(QPointF(7, 17.5), 1.6, 1.6);
    painter.drawEllipse(QPointF(17, 17.5), 1.6, 1.6);
    return picture;
}

/// A 16-pixel icon filled with `shape`, in the colour of its button's text when enabled and when
/// disabled: the style's own media icons are dark, and vanish on the dark theme.
QIcon paintedIcon(const QPainterPath& shape, const QColor& normal, const QColor& disabled) {
    QIcon icon;
    for (const auto& [mode, colour] : {std::pair{QIcon::Normal, normal}, std::pair{QIcon::Disabled, disabled}}) {
        QPixmap picture(16, 16);
        picture.fill(Qt::transparent);
        QPainter painter(&picture);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillPath(shape, colour);
        painter.end();
        icon.addPixmap(picture, mode);
    }
    return icon;
}

/// The start button's lightning bolt, in the primary button's text colours.
QIcon boltIcon() {
    QPainterPath bolt;
    bolt.addPolygon(QPolygonF({{9.5, 1}, {3, 9.5}, {7.5, 9.5}, {6.5, 15}, {13, 6.5}, {8.5, 6.5}, {9.5, 1}}));
    return paintedIcon(bolt, QColor(0x0b, 0x14, 0x18), QColor(0x93, 0xa4, 0xab));
}

/// The stop button's square, in the outlined button's text colours.
QIcon stopIcon() {
    QPainterPath square;
    square.addRoundedRect(QRectF(3, 3, 10, 10), 2, 2);
    return paintedIcon(square, QColor(0xe6, 0xee, 0xf1), QColor(0x5d, 0x6a, 0x70));
}

/// A 16-pixel icon with a gap before its button's label: the style draws the two almost
/// touching, so each of the icon's pictures gets clear space on its right. Buttons that show such
/// icons take kSpacedIconSize.
constexpr int kIconSide = 16;
constexpr QSize kSpacedIconSize(kIconSide + 6, kIconSide);
QIcon spacedIcon(const QIcon& icon) {
    QIcon spaced;
    for (const QIcon::Mode mode : {QIcon::Normal, QIcon::Disabled}) {
        QPixmap picture(kSpacedIconSize);
        picture.fill(Qt::transparent);
        QPainter painter(&picture);
        painter.drawPixmap(0, 0, icon.pixmap(QSize(kIconSide, kIconSide), mode));
        painter.end();
        spaced.addPixmap(picture, mode);
    }
    return spaced;
}

/// Gives a button an icon that spacedIcon made.
void setSpacedIcon(QPushButton* button, const QIcon& spaced) {
    button->setIconSize(kSpacedIconSize);
    button->setIcon(spaced);
}

void announce(QWidget* widget) {
    QAccessibleEvent event(widget, QAccessible::Alert);
    QAccessible::updateAccessibility(&event);
}

} // namespace

RapidTestPage::RapidTestPage(ShellController& shell, ReportsController& reports, DesktopIntegration& desktop,
                             QWidget* parent)
    : QWidget(parent), m_shell(shell), m_shellAlive(&shell), m_dialogs(this) {
    setObjectName("page-0");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(20);
    layout->addWidget(heading("Rapid Test", "A clear view of your vehicle\u2019s battery."));
    layout->addWidget(makeSteps());
    layout->addWidget(makeSelectionPanel());
    layout->addWidget(makeSummaryPanel());
    layout->addWidget(makeStatusPanel(desktop));
    layout->addWidget(makeReportPanel(reports));
    layout->addStretch(1);
    connectControls();
    m_shell.testPage().setDialogs(&m_dialogs);
    connect(&m_shell, &ShellController::stateChanged, this, &RapidTestPage::refresh);
    refresh();
}

RapidTestPage::~RapidTestPage() {
    if (m_shellAlive) {
        m_shell.testPage().setDialogs(nullptr);
    }
}

QWidget* RapidTestPage::makeSteps() {
    auto* row = new QWidget;
    row->setObjectName("testSteps");
    row->setAccessibleName("Test steps");
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(24);
    for (int step = 1; step <= 3; ++step) {
        auto* label = new QLabel;
        label->setObjectName(QString("testStep%1").arg(step));
        m_steps.push_back(label);
        layout->addWidget(label);
    }
    layout->addStretch(1);
    return row;
}

QFrame* RapidTestPage::makeSelectionPanel() {
    auto* layout = column(14);
    m_selectionTitle = sectionTitle({});
    m_selectionTitle->setObjectName("selectionTitle");
    layout->addWidget(m_selectionTitle);
    m_selectionNotice = selectableText({});
    m_selectionNotice->setObjectName("selectionNotice");
    layout->addWidget(m_selectionNotice);
    m_lookupError = feedback("Vehicle lookup needs attention", {});
    m_lookupError->setObjectName("lookupError");
    m_lookupErrorMessage = m_lookupError->findChild<QLabel*>("feedbackMessage");
    layout->addWidget(m_lookupError);
    m_selectionHint = selectableText({});
    m_selectionHint->setObjectName("selectionHint");
    m_selectionHint->setProperty("role", "muted");
    layout->addWidget(m_selectionHint);
    layout->addWidget(makeLookupMode());
    layout->addWidget(makeManualMode());
    m_selectionPanel = panel(layout, area_key::kLookup);
    return m_selectionPanel;
}

QWidget* RapidTestPage::makeLookupMode() {
    m_lookupMode = new QWidget;
    m_lookupMode->setObjectName("lookupMode");
    auto* layout = new QVBoxLayout(m_lookupMode);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);
    m_registration = new QLineEdit;
    m_registration->setObjectName("registration");
    m_registration->setPlaceholderText("ABC123");
    m_country = dropdown("country");
    QStringList countries;
    for (const auto& country : lookupCountries()) {
        countries << qText(country);
    }
    refill(m_country, countries, 0);
    layout->addWidget(
        new FormGrid({labelledField("Registration number", m_registration), labelledField("Country", m_country)}));
    m_lookupButton = button("Look up vehicle", "lookupVehicle", "primary");
    m_lookupIcon = spacedIcon(style()->standardIcon(QStyle::SP_FileDialogContentsView));
    m_lookupBusyIcon = spacedIcon(style()->standardIcon(QStyle::SP_BrowserReload));
    m_selectManually = button("Select manually", "selectManually");
    layout->addLayout(buttonRow({m_lookupButton, m_selectManually}));
    m_lookupBusy = new QWidget;
    auto* busyLayout = new QVBoxLayout(m_lookupBusy);
    busyLayout->setContentsMargins(0, 0, 0, 0);
    auto* busyText = selectableText("Looking up vehicle\u2026");
    busyText->setObjectName("lookupBusyText");
    busyLayout->addWidget(busyText);
    auto* progress = new QProgressBar;
    progress->setObjectName("lookupProgress");
    progress->setAccessibleName("Looking up vehicle");
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    busyLayout->addWidget(progress);
    layout->addWidget(m_lookupBusy);
    return m_lookupMode;
}

QWidget* RapidTestPage::makeManualMode() {
    m_manualMode = new QWidget;
    m_manualMode->setObjectName("manualMode");
    auto* layout = new QVBoxLayout(m_manualMode);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);
    m_brand = dropdown("brand");
    QStringList brands;
    for (const auto& row : supportedVehicles()) {
        brands << qText(row.brand);
    }
    refill(m_brand, brands, 0);
    m_model = dropdown("model");
    layout->addWidget(new FormGrid({labelledField("Brand", m_brand), labelledField("Model", m_model)}));
    m_modelYear = dropdown("modelYear");
    m_modelYear->setPlaceholderText("Select model year");
    layout->addWidget(labelledField("Model year", m_modelYear));
    m_catalogueNotice = notice({}, NoticeTone::warning);
    m_catalogueNotice->setObjectName("catalogueNotice");
    layout->addWidget(m_catalogueNotice);
    m_variant = dropdown("variant");
    m_variant->setPlaceholderText("Select variant");
    m_variant->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    m_variantBox = labelledField("Variant", m_variant);
    layout->addWidget(m_variantBox);
    m_confirmVehicle = button("Use this vehicle", "confirmVehicle", "primary");
    m_backToLookup = button("Back to registration lookup", "backToLookup");
    layout->addLayout(buttonRow({m_confirmVehicle, m_backToLookup}));
    return m_manualMode;
}

QFrame* RapidTestPage::makeSummaryPanel() {
    auto* layout = column(8);
    auto* titleRow = new QHBoxLayout;
    auto* icon = new QLabel;
    icon->setPixmap(carPicture(palette().color(QPalette::WindowText)));
    icon->setAccessibleName("Vehicle");
    titleRow->addWidget(icon);
    m_summaryTitle = sectionTitle({});
    m_summaryTitle->setObjectName("vehicleSummaryTitle");
    titleRow->addWidget(m_summaryTitle, 1);
    m_changeVehicle = button("Change vehicle", "changeVehicle");
    titleRow->addWidget(m_changeVehicle);
    m_summaryTitleRow = titleRow;
    layout->addLayout(titleRow);
    m_summaryLine = selectableText({});
    m_summaryLine->setObjectName("vehicleSummaryLine");
    m_summaryLine->setProperty("role", "muted");
    layout->addWidget(m_summaryLine);
    m_summaryBelow = new QHBoxLayout;
    layout->addLayout(m_summaryBelow);
    m_summaryPanel = panel(layout, "vehicleSummary");
    m_summaryPanel->installEventFilter(this);
    return m_summaryPanel;
}

QFrame* RapidTestPage::makeStatusPanel(DesktopIntegration& desktop) {
    auto* layout = column(12);
    m_failedBox = feedback({}, {});
    m_failedBox->setObjectName("testFailedBox");
    m_failedMessage = m_failedBox->findChild<QLabel*>("feedbackMessage");
    for (auto* label : m_failedBox->findChildren<QLabel*>()) {
        if (label->property("role").toString() == "section") {
            m_failedTitle = label;
        }
    }
    layout->addWidget(m_failedBox);
    m_statusTitle = sectionTitle({});
    m_statusTitle->setObjectName("testStatusTitle");
    layout->addWidget(m_statusTitle);
    m_statusText = selectableText({});
    m_statusText->setObjectName("testStatusText");
    layout->addWidget(m_statusText);
    m_authorizingStatus = selectableText({});
    m_authorizingStatus->setObjectName("authorizingStatus");
    m_authorizingStatus->setProperty("role", "section");
    layout->addWidget(m_authorizingStatus);
    m_authorizingNote = selectableText("Keep Internet connected while Kelvara authorizes battery access.");
    layout->addWidget(m_authorizingNote);
    m_progress = new QProgressBar;
    m_progress->setObjectName("testProgress");
    m_progress->setAccessibleName("Test progress");
    m_progress->setTextVisible(false);
    layout->addWidget(m_progress);
    m_stopNote = selectableText("You can stop the test at any time.");
    m_stopNote->setProperty("role", "muted");
    layout->addWidget(m_stopNote);

    m_cableGuide = new QWidget;
    m_cableGuide->setObjectName("cableGuide");
    auto* guide = new QVBoxLayout(m_cableGuide);
    guide->setContentsMargins(0, 0, 0, 0);
    m_cableGuideTitle = sectionTitle({});
    m_cableGuideTitle->setObjectName("cableGuideTitle");
    guide->addWidget(m_cableGuideTitle);
    m_cableGuideText = selectableText({});
    m_cableGuideText->setObjectName("cableGuideText");
    guide->addWidget(m_cableGuideText);
    m_checkCableGuide = button("I've disconnected the cable", "checkCableGuide", "primary");
    setSpacedIcon(m_checkCableGuide, spacedIcon(style()->standardIcon(QStyle::SP_DriveNetIcon)));
    m_closeCableGuide = button("Close cable guide", "closeCableGuide", "text");
    guide->addLayout(buttonRow({m_checkCableGuide, m_closeCableGuide}));
    layout->addWidget(m_cableGuide);
    m_cableNotice = notice({});
    m_cableNotice->setObjectName("cableNotice");
    m_cableNoticeText = m_cableNotice->findChild<QLabel*>();
    layout->addWidget(m_cableNotice);

    m_readBattery = button("Start test", "readBattery", "primary");
    m_startIcon = spacedIcon(boltIcon());
    m_retryIcon = spacedIcon(style()->standardIcon(QStyle::SP_BrowserReload));
    m_stopTest = button("Stop test", "stopTest");
    setSpacedIcon(m_stopTest, spacedIcon(stopIcon()));
    m_toggleHelp = button("Get help", "toggleHelp");
    setSpacedIcon(m_toggleHelp, spacedIcon(style()->standardIcon(QStyle::SP_DialogHelpButton)));
    layout->addLayout(buttonRow({m_readBattery, m_stopTest, m_toggleHelp}));
    m_startCableGuide = button("Help identify my vehicle cable", "startCableGuide", "text");
    setSpacedIcon(m_startCableGuide, spacedIcon(style()->standardIcon(QStyle::SP_DriveNetIcon)));
    layout->addWidget(m_startCableGuide, 0, Qt::AlignLeft);

    m_helpSection = new QWidget;
    m_helpSection->setObjectName("helpSection");
    auto* help = new QVBoxLayout(m_helpSection);
    help->setContentsMargins(0, 0, 0, 0);
    help->addWidget(selectableText("If the connection still fails, send diagnostics to Kelvara support. The log "
                                   "includes the vehicle response and the steps leading to the problem."));
    m_supportReference = selectableText({});
    m_supportReference->setObjectName("supportReference");
    m_supportReference->setProperty("role", "muted");
    help->addWidget(m_supportReference);
    m_diagnosticActions = new DiagnosticActions(m_shell, desktop);
    help->addWidget(m_diagnosticActions);
    layout->addWidget(m_helpSection);

    m_statusPanel = panel(layout, area_key::kTest);
    // The action runner focuses the panel; Tab passes it by.
    m_statusPanel->setFocusPolicy(Qt::ClickFocus);
    m_statusPanel->setAccessibleName("Test status");
    return m_statusPanel;
}

ReportPanel* RapidTestPage::makeReportPanel(ReportsController& reports) {
    m_decodedValues = selectableText({});
    m_decodedValues->setObjectName("decodedValues");
    m_decodedValues->setTextFormat(Qt::PlainText);
    RapidTestPageController& page = m_shell.testPage();
    connect(&page, &RapidTestPageController::readingReset, &reports, &ReportsController::resetReading);
    m_reportPanel = new ReportPanel(reports, {.reading = [this] { return reportReading(); },
                                              .selection = [this] { return reportSelection(); },
                                              .newTest = [&page] { page.newTest(); },
                                              .readingSummary = m_decodedValues});
    return m_reportPanel;
}

ReportReading RapidTestPage::reportReading() const {
    const ScanController& scan = m_shell.scan();
    const ScanControllerState& result = scan.state();
    ReportReading reading;
    reading.attemptDetails = m_shell.state().testPage.attemptDetails;
    reading.hasBatteryValues = scan.hasBatteryValues();
    reading.cancelled = result.cancelled;
    reading.error = result.error;
    reading.decoded = result.decoded;
    reading.testId = m_shell.testPage().testId();
    reading.traceFile = result.traceFile;
    reading.testMetadata = scan.testMetadata();
    return reading;
}

ReportSelection RapidTestPage::reportSelection() const {
    const RapidTestPageState& page = m_shell.state().testPage;
    const RapidTestPageFields& fields = page.fields;
    ReportSelection selection;
    selection.brand = page.brand;
    selection.model = page.model;
    selection.modelYear = page.modelYear;
    if (page.profile) {
        selection.profileId = page.profile->id();
    }
    selection.vinField = fields.vin;
    selection.manufactureDateField = fields.manufactureDate;
    selection.grossCapacityField = fields.grossCapacity;
    selection.netCapacityField = fields.netCapacity;
    selection.mileageField = fields.mileage;
    return selection;
}

bool RapidTestPage::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_summaryPanel && event->type() == QEvent::Resize) {
        placeChangeVehicle(static_cast<QResizeEvent*>(event)->size().width() > kSummaryRowWidth);
    }
    return QWidget::eventFilter(watched, event);
}

void RapidTestPage::placeChangeVehicle(bool onTitleRow) {
    QHBoxLayout* target = onTitleRow ? m_summaryTitleRow : m_summaryBelow;
    if (target->indexOf(m_changeVehicle) >= 0) {
        return;
    }
    (onTitleRow ? m_summaryBelow : m_summaryTitleRow)->removeWidget(m_changeVehicle);
    target->addWidget(m_changeVehicle, 0, onTitleRow ? Qt::Alignment() : Qt::AlignLeft);
}

void RapidTestPage::connectControls() {
    RapidTestPageController& page = m_shell.testPage();
    // Every change of the text, typed or set through assistive technology; the view's own writes
    // are made with the field's signals blocked.
    connect(m_registration, &QLineEdit::textChanged, this, [this, &page](const QString& text) {
        if (m_registration->isReadOnly()) {
            showRegistration(); // read-only while busy, whoever writes
            return;
        }
        page.editRegistration(text.toStdString());
    });
    connect(m_registration, &QLineEdit::returnPressed, this, [this, &page] {
        if (!m_shell.windowBusy()) {
            page.lookupPlate();
        }
    });
    connect(m_country, &QComboBox::activated, this,
            [this, &page](int index) { page.chooseMarket(m_country->itemText(index).toStdString()); });
    connect(m_lookupButton, &QPushButton::clicked, this, [&page] { page.lookupPlate(); });
    connect(m_selectManually, &QPushButton::clicked, this, [&page] { page.setManualMode(true); });
    connect(m_backToLookup, &QPushButton::clicked, this, [&page] { page.setManualMode(false); });
    connect(m_brand, &QComboBox::activated, this,
            [this, &page](int index) { page.chooseBrand(m_brand->itemText(index).toStdString()); });
    connect(m_model, &QComboBox::activated, this,
            [this, &page](int index) { page.chooseModel(m_model->itemText(index).toStdString()); });
    connect(m_modelYear, &QComboBox::activated, this,
            [this, &page](int index) { page.chooseModelYear(m_modelYear->itemData(index).toInt()); });
    connect(m_variant, &QComboBox::activated, this, [this, &page](int index) {
        const auto chosen = static_cast<std::size_t>(index);
        page.chooseVariant(chosen < m_variantChoices.size() ? std::optional(m_variantChoices[chosen]) : std::nullopt);
    });
    connect(m_confirmVehicle, &QPushButton::clicked, this, [&page] { page.confirmVehicle(); });
    connect(m_changeVehicle, &QPushButton::clicked, this, [&page] { page.changeVehicle(); });
    connect(m_readBattery, &QPushButton::clicked, this, [&page] { page.read(); });
    connect(m_stopTest, &QPushButton::clicked, this, [&page] { page.stopTest(); });
    connect(m_toggleHelp, &QPushButton::clicked, this, [&page] { page.toggleHelp(); });
    connect(m_startCableGuide, &QPushButton::clicked, this, [&page] { page.startCableGuide(); });
    connect(m_checkCableGuide, &QPushButton::clicked, this, [&page] { page.checkCableGuide(); });
    connect(m_closeCableGuide, &QPushButton::clicked, this, [&page] { page.closeCableGuide(); });
}

void RapidTestPage::refresh() {
    const ShellState& state = m_shell.state();
    const ScanController& scan = m_shell.scan();
    const bool busy = m_shell.windowBusy();
    const ScanFacts facts{scan.state(), scan.hasBatteryValues(), scan.companyError()};
    const RapidTestPageSections sections = testPageSections(state, facts);
    // Before anything is hidden: the toolkit moves the focus off a control that goes.
    const bool focusHere = holdsFocus();
    refreshSteps();
    m_selectionPanel->setVisible(sections.selectionPanel);
    m_summaryPanel->setVisible(sections.vehicleSummary);
    m_statusPanel->setVisible(sections.statusPanel);
    m_reportPanel->setVisible(sections.reportArea);
    if (sections.selectionPanel) {
        refreshSelection(busy);
    }
    if (sections.vehicleSummary) {
        refreshSummary(busy);
    }
    std::optional<TestStatusView> status;
    if (sections.statusPanel) {
        status = testStatusView(state, facts);
        refreshStatus(*status);
    }
    if (sections.reportArea) {
        refreshDecodedValues();
    }
    followNextStep(nextStepControl(sections, status), focusHere);
}

bool RapidTestPage::holdsFocus() const {
    const QWidget* focus = window()->focusWidget();
    return focus == nullptr || focus == this || isAncestorOf(focus);
}

QWidget* RapidTestPage::nextStepControl(const RapidTestPageSections& sections,
                                        const std::optional<TestStatusView>& status) const {
    if (sections.selectionPanel) {
        return m_shell.state().testPage.manualMode ? static_cast<QWidget*>(m_brand) : m_registration;
    }
    if (sections.reportArea) {
        return m_reportPanel->nextStepControl();
    }
    if (!status) {
        return nullptr;
    }
    if (status->cableGuideOpen) {
        return m_checkCableGuide;
    }
    return status->stopVisible ? m_stopTest : m_readBattery;
}

void RapidTestPage::followNextStep(QWidget* control, bool focusHere) {
    if (control != m_nextStep) {
        m_nextStep = control;
        m_nextStepFocused = false;
    }
    if (!m_nextStepFocused && focusHere) {
        // Once every view has taken the state change: the control may only now be shown or enabled.
        QTimer::singleShot(0, this, &RapidTestPage::focusNextStep);
    }
}

void RapidTestPage::focusNextStep() {
    if (m_nextStepFocused || !m_nextStep || !m_nextStep->isVisible() || !m_nextStep->isEnabled()) {
        return;
    }
    m_nextStepFocused = true;
    m_nextStep->setFocus(Qt::OtherFocusReason);
}

void RapidTestPage::refreshSteps() {
    const ShellState& state = m_shell.state();
    const ScanController& scan = m_shell.scan();
    const int current = currentTestStep({.vehicleConfirmed = state.testPage.vehicleConfirmed,
                                         .hasAttemptDetails = state.testPage.attemptDetails.has_value(),
                                         .hasBatteryValues = scan.hasBatteryValues(),
                                         .scanError = scan.state().error.has_value(),
                                         .scanCancelled = scan.state().cancelled,
                                         .scanBusy = scan.state().busy});
    static const char* const kNames[] = {"Select vehicle", "Test battery", "Report"};
    for (int step = 1; step <= 3; ++step) {
        QLabel* label = m_steps[static_cast<std::size_t>(step - 1)];
        const char* progress = step < current ? "done" : step == current ? "current" : "later";
        const QString mark = step < current ? QString("\u2713") : QString::number(step);
        setTextOf(label, mark + "  " + kNames[step - 1]);
        label->setAccessibleName(QString("Step %1 of 3: %2, %3").arg(step).arg(kNames[step - 1], progress));
        if (label->property("step").toString() != progress) {
            label->setProperty("step", progress);
            label->setProperty("role", step == current ? "section" : "muted");
            label->setEnabled(step <= current);
            label->style()->unpolish(label);
            label->style()->polish(label);
        }
    }
}

void RapidTestPage::refreshSelection(bool busy) {
    const ShellState& state = m_shell.state();
    const RapidTestPageState& page = state.testPage;
    const bool lookupBusy = state.busy && state.area == shell_area::kLookup;
    // While busy nothing here can be changed; the typed registration and its focus stay.
    m_registration->setReadOnly(busy);
    for (QComboBox* choice : {m_country, m_brand, m_model}) {
        choice->setEnabled(!busy);
    }
    setTextOf(m_selectionTitle, page.manualMode ? "Select your vehicle" : "Find your vehicle");
    m_selectionNotice->setVisible(page.selectionNotice.has_value());
    setTextOf(m_selectionNotice, qText(page.selectionNotice.value_or("")));
    const bool lookupFailed = state.actionError && state.area == shell_area::kLookup;
    m_lookupError->setVisible(lookupFailed);
    if (lookupFailed) {
        const QString message = qText(customerLookupError(*state.actionError, m_shell.testPage().lookupProviderName()));
        if (m_lookupErrorMessage->text() != message) {
            setTextOf(m_lookupErrorMessage, message);
            announce(m_lookupError);
        }
    }
    setTextOf(m_selectionHint, page.manualMode ? "Choose the model and battery fitted to this vehicle."
                                               : "Enter the registration number or select a vehicle manually.");
    m_lookupMode->setVisible(!page.manualMode);
    m_manualMode->setVisible(page.manualMode);

    showRegistration();
    const int country = m_country->findText(qText(state.market));
    if (country >= 0 && m_country->currentIndex() != country) {
        const QSignalBlocker blocker(m_country);
        m_country->setCurrentIndex(country);
    }
    m_lookupButton->setEnabled(!busy);
    setSpacedIcon(m_lookupButton, lookupBusy ? m_lookupBusyIcon : m_lookupIcon);
    m_selectManually->setEnabled(!busy);
    m_lookupBusy->setVisible(lookupBusy);

    const int brand = m_brand->findText(qText(page.brand));
    if (brand >= 0 && m_brand->currentIndex() != brand) {
        const QSignalBlocker blocker(m_brand);
        m_brand->setCurrentIndex(brand);
    }
    refillModels();
    refillYears();
    refillVariants();
    const auto gap = missingCatalogueNotice(page.brand, page.model, m_offeredYears);
    m_catalogueNotice->setVisible(gap.has_value());
    setTextOf(m_catalogueNotice->findChild<QLabel*>(), qText(gap.value_or("")));
    m_modelYear->setEnabled(!busy && !m_offeredYears.empty());
    m_variant->setEnabled(!busy && page.modelYear.has_value());
    m_confirmVehicle->setEnabled(!busy && vehicleDetailsReady(page));
    m_backToLookup->setEnabled(!busy);
}

void RapidTestPage::showRegistration() {
    const std::string& registration = m_shell.state().testPage.fields.registration;
    if (m_registration->text().toStdString() != registration) {
        const QSignalBlocker blocker(m_registration);
        m_registration->setText(qText(registration));
    }
}

void RapidTestPage::refillModels() {
    const RapidTestPageState& page = m_shell.state().testPage;
    const std::string key = page.brand + "\n" + page.model;
    if (key == m_modelsFor) {
        return;
    }
    m_modelsFor = key;
    QStringList names;
    for (const auto& model : supportedModels(page.brand)) {
        names << qText(model);
    }
    refill(m_model, names, static_cast<int>(names.indexOf(qText(page.model))));
}

void RapidTestPage::refillYears() {
    const RapidTestPageState& page = m_shell.state().testPage;
    const std::string key = page.brand + "\n" + page.model;
    const QSignalBlocker blocker(m_modelYear);
    if (key != m_yearsFor) {
        m_yearsFor = key;
        m_modelYear->clear();
        m_offeredYears = m_shell.testPage().offeredYears();
        for (const int year : m_offeredYears) {
            m_modelYear->addItem(QString::number(year), year);
        }
    }
    const int current = page.modelYear ? m_modelYear->findData(*page.modelYear) : -1;
    if (m_modelYear->currentIndex() != current) {
        m_modelYear->setCurrentIndex(current);
    }
}

void RapidTestPage::refillVariants() {
    const RapidTestPageState& page = m_shell.state().testPage;
    const std::string key = page.brand + "\n" + page.model + "\n" +
                            (page.modelYear ? std::to_string(*page.modelYear) : std::string());
    if (key != m_variantsFor) {
        m_variantsFor = key;
        // The dropdown shows only when the model has variants at all; the year narrows the list.
        const bool anyVariant = !m_shell.testPage().offeredVariants(std::nullopt).empty();
        m_variantBox->setVisible(anyVariant);
        m_variantChoices = page.modelYear ? m_shell.testPage().offeredVariants(page.modelYear)
                                          : std::vector<VehicleVariant>{};
        QStringList labels;
        for (const auto& variant : m_variantChoices) {
            labels << m_variant->fontMetrics().elidedText(qText(variant.label()), Qt::ElideRight, kVariantLabelWidth);
        }
        refill(m_variant, labels, -1);
    }
    int current = -1;
    for (std::size_t i = 0; i < m_variantChoices.size(); ++i) {
        if (page.variant && m_variantChoices[i] == *page.variant) {
            current = static_cast<int>(i);
        }
    }
    if (m_variant->currentIndex() != current) {
        const QSignalBlocker blocker(m_variant);
        m_variant->setCurrentIndex(current);
    }
}

void RapidTestPage::refreshSummary(bool busy) {
    const RapidTestPageState& page = m_shell.state().testPage;
    setTextOf(m_summaryTitle, qText(page.brand + " " + page.model));
    const std::string line = vehicleSummaryLine(page);
    m_summaryLine->setVisible(!line.empty());
    setTextOf(m_summaryLine, qText(line));
    m_changeVehicle->setEnabled(!busy);
}

void RapidTestPage::refreshStatus(const TestStatusView& view) {

    m_failedBox->setVisible(view.failed);
    if (view.failed) {
        if (m_failedTitle) {
            setTextOf(m_failedTitle, qText(view.title));
        }
        m_failedBox->setAccessibleName(qText(view.title));
        setTextOf(m_failedMessage, qText(*view.failureMessage));
        const std::string announced = view.title + "\n" + *view.failureMessage;
        if (announced != m_announcedFailure) {
            m_announcedFailure = announced;
            announce(m_failedBox);
        }
    } else {
        m_announcedFailure.clear();
    }
    m_statusTitle->setVisible(!view.failed);
    m_statusText->setVisible(view.bodyText.has_value());
    setTextOf(m_statusTitle, qText(view.title));
    setTextOf(m_statusText, qText(view.bodyText.value_or("")));

    m_authorizingStatus->setVisible(view.authorizingStatus.has_value());
    m_authorizingNote->setVisible(view.authorizingStatus.has_value());
    setTextOf(m_authorizingStatus, qText(view.authorizingStatus.value_or("")));
    m_progress->setVisible(view.progressVisible);
    m_stopNote->setVisible(view.progressVisible);
    if (view.progressDeterminate) {
        m_progress->setRange(0, view.progressMaximum);
        m_progress->setValue(view.progressValue);
    } else {
        m_progress->setRange(0, 0);
    }

    m_cableGuide->setVisible(view.cableGuideOpen);
    setTextOf(m_cableGuideTitle, qText(view.cableGuideTitle));
    setTextOf(m_cableGuideText, qText(view.cableGuideText));
    setLabel(m_checkCableGuide, qText(view.cableGuideCheckLabel));
    m_checkCableGuide->setEnabled(view.cableGuideEnabled);
    m_closeCableGuide->setEnabled(view.cableGuideEnabled);
    m_cableNotice->setVisible(view.cableNotice.has_value());
    setTextOf(m_cableNoticeText, qText(view.cableNotice.value_or("")));

    m_readBattery->setVisible(view.mainButtonVisible);
    setLabel(m_readBattery, qText(view.mainButtonLabel));
    setSpacedIcon(m_readBattery, view.mainButtonIcon == TestButtonIcon::retry ? m_retryIcon : m_startIcon);
    m_readBattery->setEnabled(view.mainButtonEnabled);
    m_stopTest->setVisible(view.stopVisible);
    m_stopTest->setEnabled(true);
    m_toggleHelp->setVisible(view.helpButtonVisible);
    setLabel(m_toggleHelp, qText(view.helpButtonLabel));
    m_toggleHelp->setEnabled(view.helpButtonEnabled);
    m_startCableGuide->setVisible(view.cableHelpVisible);
    m_startCableGuide->setEnabled(view.cableHelpEnabled);
    m_helpSection->setVisible(view.helpSectionVisible);
    const std::string reference = offeredSupportReference(m_shell);
    m_supportReference->setVisible(!reference.empty());
    setTextOf(m_supportReference, qText("Support reference: " + reference));
    m_diagnosticActions->refresh(m_shell.windowBusy());
}

void RapidTestPage::refreshDecodedValues() {
    QStringList lines;
    for (const std::string& line : readingSummaryLines(m_shell.scan().state().decoded)) {
        lines << qText(line);
    }
    setTextOf(m_decodedValues, lines.join('\n'));
}

} // namespace kelvara
