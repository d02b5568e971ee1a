#pragma once

#include "app/shell_state.h"

#include <optional>
#include <string>
#include <vector>

namespace kelvara {

struct ScanControllerState;

/// What the test page shows besides the heading and the progress row.
struct RapidTestPageSections {
    bool selectionPanel{false};
    bool vehicleSummary{false};
    bool statusPanel{false};
    bool reportArea{false};
};

/// The facts of the test controller that the page reads.
struct ScanFacts {
    const ScanControllerState& scan;
    bool hasBatteryValues{false};
    /// The company service's message of a failed Mercedes-Benz run.
    std::optional<std::string> companyError{};
};

/// The whole window is busy: the test controller or an operation of the action runner.
RapidTestPageSections testPageSections(const ShellState& state, const ScanFacts& scan);

/// The main button's icon.
enum class TestButtonIcon {
    start,
    retry
};

/// The test status panel, every text and control, as a function of the window state and the test
/// controller.
struct TestStatusView {
    bool running{false};
    bool failed{false};
    std::string title{};
    /// The error box's message when failed; the body text otherwise.
    std::optional<std::string> failureMessage{};
    std::optional<std::string> bodyText{};

    std::optional<std::string> authorizingStatus{}; ///< with the keep-Internet note below it
    bool progressVisible{false};
    bool progressDeterminate{false};
    int progressValue{0};
    int progressMaximum{0};

    bool cableGuideOpen{false};
    std::string cableGuideTitle{};
    std::string cableGuideText{};
    std::string cableGuideCheckLabel{};
    bool cableGuideEnabled{false};
    std::optional<std::string> cableNotice{};

    bool mainButtonVisible{false};
    std::string mainButtonLabel{};
    TestButtonIcon mainButtonIcon{TestButtonIcon::start};
    bool mainButtonEnabled{false};
    bool stopVisible{false}; ///< "Stop test" is always enabled
    bool helpButtonVisible{false};
    std::string helpButtonLabel{};
    bool helpButtonEnabled{false};
    bool cableHelpVisible{false};
    bool cableHelpEnabled{false};
    bool helpSectionVisible{false};
};

TestStatusView testStatusView(const ShellState& state, const ScanFacts& scan);

/// The lines of the reading's summary above the report form: the VIN and each measured number
/// as "<name>: <value> <unit>" with the digits its decoder resolves, in the decoded order. The records the run keeps
/// for the report and the log (access, readout details, raw responses, sources) are not readings and stay out.
std::vector<std::string> readingSummaryLines(const Json& decoded);

/// The retry text's number of connection attempts.
inline constexpr int kConnectionAttempts = 3;

} // namespace kelvara
