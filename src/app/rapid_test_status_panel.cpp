#include "app/rapid_test_status_panel.h"

#include "app/attempt_settings.h"
#include "models/reading_format.h"
#include "platform/system_name.h"
#include "session/scan_controller.h"

#include <algorithm>

namespace kelvara {
namespace {

constexpr const char* kStoppedText =
    "The test was stopped. Your vehicle selection is saved. Start another test when you are ready.";
constexpr const char* kNotEnoughReadingsText = "There were not enough verified battery readings to create a report. "
                                               "Check the connection and try again.";
constexpr const char* kServiceSetupText =
    "This model needs a Kelvara service setup before wired testing. Contact Kelvara support.";
constexpr const char* kConnectStepsText = "1. Connect the vehicle cable and Ethernet adapter.\n"
                                          "2. Turn on the vehicle ignition.\n"
                                          "3. Press Start test. Kelvara checks the connection automatically.";

bool windowBusy(const ShellState& state, const ScanControllerState& scan) {
    return shellFrameView(state, scan.busy).windowBusy;
}

std::string titleOf(const ShellState& state, const ScanControllerState& scan, bool running, bool failed) {
    const RapidTestPageState& page = state.testPage;
    if (running && page.networkPreparationRunning) {
        return "Preparing vehicle connection\u2026";
    }
    if (running && (page.connectionCheckRunning || !scan.connectionEstablished)) {
        return "Checking vehicle connection\u2026";
    }
    if (running && scan.busy) {
        return "Reading battery\u2026";
    }
    if (running) {
        return "Saving test\u2026";
    }
    if (scan.cancelled) {
        return "Test stopped";
    }
    if (failed && state.readingStarted && scan.connectionEstablished) {
        return "Test incomplete";
    }
    if (failed) {
        return "Couldn't connect to the vehicle";
    }
    if (setupReady(page)) {
        return "Connect your vehicle";
    }
    return "Wired testing unavailable";
}

std::string failureMessageOf(const ShellState& state, const ScanFacts& facts) {
    if (facts.scan.cancelled) {
        return kStoppedText;
    }
    if (facts.companyError) {
        return *facts.companyError;
    }
    return state.testFailure.value_or(kNotEnoughReadingsText);
}

std::string bodyTextOf(const ShellState& state, const ScanControllerState& scan, bool running) {
    const RapidTestPageState& page = state.testPage;
    if (!setupReady(page)) {
        return kServiceSetupText;
    }
    if (!running) {
        return kConnectStepsText;
    }
    if (page.networkPreparationRunning) {
        return "Approve the " + std::string(kSystemName) +
               " administrator prompt. Kelvara will then continue with the vehicle test.";
    }
    if (scan.busy && !scan.connectionEstablished && scan.connectionAttempt >= 2) {
        return "The vehicle is taking longer to respond. Retrying connection (" +
               std::to_string(scan.connectionAttempt) + " of " + std::to_string(kConnectionAttempts) +
               "). Keep the cable connected and ignition on.";
    }
    if (page.connectionCheckRunning) {
        return "Kelvara is identifying the wired connection and checking for a vehicle response.";
    }
    return "Keep the cable connected and the vehicle ignition on.";
}

void describeCableGuide(const RapidTestPageState& page, bool busy, TestStatusView& view) {
    view.cableGuideOpen = page.cableGuide.has_value();
    if (!view.cableGuideOpen) {
        return;
    }
    view.cableGuideTitle = page.reconnectStep ? "Reconnect the vehicle cable" : "Identify your vehicle cable";
    view.cableGuideText =
        page.reconnectStep
            ? "Reconnect the vehicle cable to the same port. Wait a few seconds, then check the cable."
            : "Disconnect only the vehicle cable from this computer or its Ethernet adapter. Keep Wi-Fi connected.";
    view.cableGuideCheckLabel = page.reconnectStep ? "Check reconnected cable" : "I've disconnected the cable";
    view.cableGuideEnabled = !busy;
}

} // namespace

RapidTestPageSections testPageSections(const ShellState& state, const ScanFacts& facts) {
    const RapidTestPageState& page = state.testPage;
    const ScanControllerState& scan = facts.scan;
    RapidTestPageSections sections;
    sections.selectionPanel = !page.vehicleConfirmed;
    sections.vehicleSummary = page.vehicleConfirmed;
    const bool testActionRunning = state.busy && state.area == shell_area::kTest;
    sections.statusPanel = page.vehicleConfirmed &&
                           (!page.attemptDetails || testActionRunning || state.testFailure.has_value() ||
                            !facts.hasBatteryValues || scan.busy || scan.error.has_value() || scan.cancelled);
    const bool windowIdleForReport = !state.busy || state.area == shell_area::kReport;
    sections.reportArea = page.vehicleConfirmed && page.attemptDetails.has_value() && !scan.busy &&
                          windowIdleForReport && !state.testFailure && !scan.cancelled && facts.hasBatteryValues &&
                          !scan.error;
    return sections;
}

TestStatusView testStatusView(const ShellState& state, const ScanFacts& facts) {
    const RapidTestPageState& page = state.testPage;
    const ScanControllerState& scan = facts.scan;
    const bool busy = windowBusy(state, scan);
    const bool ready = setupReady(page);
    TestStatusView view;
    view.running = page.testInProgress || scan.busy;
    view.failed = !view.running && (state.testFailure.has_value() || scan.cancelled ||
                                    (state.readingStarted && !facts.hasBatteryValues));
    view.title = titleOf(state, scan, view.running, view.failed);
    if (view.failed) {
        view.failureMessage = failureMessageOf(state, facts);
    } else {
        view.bodyText = bodyTextOf(state, scan, view.running);
    }

    if (view.running) {
        if (scan.authorizing) {
            view.authorizingStatus = scan.status;
        }
        view.progressVisible = true;
        view.progressDeterminate = scan.busy && scan.totalReads > 0;
        if (view.progressDeterminate) {
            view.progressMaximum = scan.totalReads;
            view.progressValue = std::min(scan.completedReads, scan.totalReads);
        }
    }

    describeCableGuide(page, busy, view);
    view.cableNotice = page.cableNotice;

    view.mainButtonVisible = !view.cableGuideOpen;
    view.mainButtonIcon = view.failed ? TestButtonIcon::retry : TestButtonIcon::start;
    if (view.running) {
        view.mainButtonLabel = "Test in progress";
    } else if (view.failed) {
        view.mainButtonLabel = state.readingStarted && scan.connectionEstablished ? "Try test again"
                                                                                  : "Check connection again";
    } else {
        view.mainButtonLabel = "Start test";
    }
    view.mainButtonEnabled = !busy && ready;
    view.stopVisible = view.running;
    view.helpButtonVisible = !view.running;
    view.helpButtonLabel = page.helpVisible ? "Hide help" : "Get help";
    view.helpButtonEnabled = !busy;
    view.cableHelpVisible = !view.running && (ready || page.helpVisible);
    view.cableHelpEnabled = !busy;
    view.helpSectionVisible = page.helpVisible;
    return view;
}

std::vector<std::string> readingSummaryLines(const Json& decoded) {
    std::vector<std::string> lines;
    for (const auto& [name, value] : decoded.items()) {
        if (name == "vin" && value.is_string()) {
            lines.push_back("VIN: " + value.get<std::string>());
        } else if (value.is_number()) {
            lines.push_back(name + ": " + readingValueText(name, value.get<double>()));
        }
    }
    return lines;
}

} // namespace kelvara
