/*
 * Table-driven GoogleTest cases check how testStatusView, testPageSections and readingSummaryLines
 * turn shell state and scan controller state into what the rapid test page shows. Each case starts
 * from a fresh Situation and applies a Change lambda to it. both() chains two Changes. The view or
 * sections are then computed from that copy, so cases never share state. SCOPED_TRACE labels each
 * table row, so a failure names its case.
 */
#include "app/rapid_test_status_panel.h"
#include "session/scan_controller.h"

#include <gtest/gtest.h>

#include <functional>

namespace kelvara {
namespace {

// Supplies the profile that Situation installs by default; the "no profile" and "not set up" cases
// reset it to reach the unavailable paths.
DiagnosticProfile setUpProfile() {
    return DiagnosticProfile(
        Json{{"id", "volvo"}, {"brand", "Volvo"}, {"models", {"EX40"}}, {"requests", {{{"did", "F190"}}}}});
}

/// A confirmed vehicle with a profile whose addresses are filled in, nothing running.
struct Situation {
    // Shell state; the constructor fills in the baseline, and each Change edits it further.
    ShellState state;
    // Passed as the first member of the second argument to both functions under test, next to the
    // two fields below.
    ScanControllerState scan;
    // Whether the reading produced battery values; readingStarted with this false counts as a
    // failed reading (see the failed-box test).
    bool batteryValues{false};
    // When set, this message outranks testFailure in the failed box, but a cancelled scan outranks
    // it.
    std::optional<std::string> companyError{};

    // The baseline is a confirmed vehicle with a profile and both addresses. Clearing the tester
    // address, blanking the target address (a single space counts as blank) or dropping the
    // profile each turns the page into its unavailable state.
    Situation() {
        state.loading = false;
        state.testPage.vehicleConfirmed = true;
        state.testPage.profile = setUpProfile();
        state.testPage.fields.testerAddress = "0E80";
        state.testPage.fields.targetAddress = "1A01";
    }
    // Both accessors are const and rebuild the argument bundle on each call, so mutating fields
    // between calls and calling again gives a fresh result.
    TestStatusView view() const { return testStatusView(state, {scan, batteryValues, companyError}); }
    RapidTestPageSections sections() const { return testPageSections(state, {scan, batteryValues, companyError}); }
};

using Change = std::function<void(Situation&)>;

// Builds a default Situation, applies the change, and returns it by value, so the Change never
// touches a shared object.
Situation situation(const Change& change) {
    Situation s;
    change(s);
    return s;
}

// On its own this yields the "Checking vehicle connection…" title, because
// scan.connectionEstablished stays false.
const Change running = [](Situation& s) { s.state.testPage.testInProgress = true; };

// Both lambdas are captured by value, so the composed Change outlives temporaries. The first runs
// before the second, so the second can override what the first set.
Change both(Change first, Change second) {
    return [first, second](Situation& s) {
        first(s);
        second(s);
    };
}

// The table walks title precedence. For example, running plus connected with no check in progress
// reads "Saving test…", while readingStarted alone is "Couldn't connect", and adding a connection
// makes it "Test incomplete".
TEST(RapidTestStatusPanel, everyTitleRowInItsOrder) {
    struct Case {
        const char* name;
        Change change;
        const char* title;
    };
    const Case cases[] = {
        {"preparing", both(running, [](Situation& s) { s.state.testPage.networkPreparationRunning = true; }),
         "Preparing vehicle connection\u2026"},
        {"checking while the connection check runs",
         both(running,
              [](Situation& s) {
                  // connectionCheckRunning wins over an established connection: the title stays
                  // "Checking" even once connected.
                  s.state.testPage.connectionCheckRunning = true;
                  s.scan.connectionEstablished = true;
              }),
         "Checking vehicle connection\u2026"},
        {"checking until connected", running, "Checking vehicle connection\u2026"},
        {"reading",
         [](Situation& s) {
             // scan.busy alone, without testInProgress, is enough for the reading title once
             // connected.
             s.scan.busy = true;
             s.scan.connectionEstablished = true;
         },
         "Reading battery\u2026"},
        {"saving", both(running, [](Situation& s) { s.scan.connectionEstablished = true; }), "Saving test\u2026"},
        {"stopped",
         [](Situation& s) {
             // Same readingStarted and connected state as the "incomplete" case; cancelled is what
             // promotes it to "Test stopped".
             s.scan.cancelled = true;
             s.state.readingStarted = true;
             s.scan.connectionEstablished = true;
         },
         "Test stopped"},
        {"incomplete",
         [](Situation& s) {
             s.state.readingStarted = true;
             s.scan.connectionEstablished = true;
         },
         "Test incomplete"},
        {"reading started but never connected", [](Situation& s) { s.state.readingStarted = true; },
         "Couldn't connect to the vehicle"},
        {"failure before reading", [](Situation& s) { s.state.testFailure = "Check the cable."; },
         "Couldn't connect to the vehicle"},
        {"ready", [](Situation&) {}, "Connect your vehicle"},
        {"no target address", [](Situation& s) { s.state.testPage.fields.targetAddress = " "; },
         "Wired testing unavailable"},
        {"no profile", [](Situation& s) { s.state.testPage.profile.reset(); }, "Wired testing unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(situation(c.change).view().title, c.title);
    }
}

TEST(RapidTestStatusPanel, bodyTextsAndTheRetryText) {
    struct Case {
        const char* name;
        Change change;
        const char* text;
    };
    // A scan that is busy but not yet connected; attempt numbers below decide the body text.
    const Change connecting = [](Situation& s) { s.scan.busy = true; };
    // The retry text appears only from attempt 2 onward and only while unconnected; it prints
    // connectionAttempt "of 3". Attempt 1 gives the plain cable reminder, unless the connection
    // check is running.
    const Case cases[] = {
        {"not set up", [](Situation& s) { s.state.testPage.fields.testerAddress.clear(); },
         "This model needs a Kelvara service setup before wired testing. Contact Kelvara support."},
        {"idle", [](Situation&) {},
         "1. Connect the vehicle cable and Ethernet adapter.\n2. Turn on the vehicle ignition.\n3. Press Start test. "
         "Kelvara checks the connection automatically."},
        {"preparing", both(running, [](Situation& s) { s.state.testPage.networkPreparationRunning = true; }),
         "Approve the Linux administrator prompt. Kelvara will then continue with the vehicle test."},
        {"second attempt", both(connecting, [](Situation& s) { s.scan.connectionAttempt = 2; }),
         "The vehicle is taking longer to respond. Retrying connection (2 of 3). Keep the cable connected and "
         "ignition on."},
        {"third attempt while the check still runs",
         both(connecting,
              [](Situation& s) {
                  s.scan.connectionAttempt = 3;
                  // At attempt 3 the retry text still wins over a running connection check, unlike
                  // attempt 1 below.
                  s.state.testPage.connectionCheckRunning = true;
              }),
         "The vehicle is taking longer to respond. Retrying connection (3 of 3). Keep the cable connected and "
         "ignition on."},
        {"first attempt during the check",
         both(running,
              [](Situation& s) {
                  s.scan.connectionAttempt = 1;
                  s.state.testPage.connectionCheckRunning = true;
              }),
         "Kelvara is identifying the wired connection and checking for a vehicle response."},
        {"first attempt of the scan", both(connecting, [](Situation& s) { s.scan.connectionAttempt = 1; }),
         "Keep the cable connected and the vehicle ignition on."},
        {"retry count ends once connected",
         both(connecting,
              [](Situation& s) {
                  s.scan.connectionAttempt = 2;
                  // An established connection drops the retry wording even though
                  // connectionAttempt is still 2.
                  s.scan.connectionEstablished = true;
              }),
         "Keep the cable connected and the vehicle ignition on."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto view = situation(c.change).view();
        // None of these states is failed; a failed view would carry a failure message instead of
        // body text.
        EXPECT_FALSE(view.failed);
        EXPECT_EQ(view.bodyText.value_or("<none>"), c.text);
    }
}

TEST(RapidTestStatusPanel, theFailedBoxPrefersStopThenCompanyErrorThenTheTestFailure) {
    struct Case {
        const char* name;
        Change change;
        const char* message;
    };
    const Case cases[] = {
        {"stopped beats the company error",
         [](Situation& s) {
             s.scan.cancelled = true;
             s.companyError = "Battery access was not authorized.";
             // "mapped" is just a marker string, used to check which source the failure message
             // came from.
             s.state.testFailure = "mapped";
         },
         "The test was stopped. Your vehicle selection is saved. Start another test when you are ready."},
        {"company error beats the mapped failure",
         [](Situation& s) {
             s.companyError = "Battery access was not authorized.";
             s.state.testFailure = "mapped";
         },
         "Battery access was not authorized."},
        {"mapped failure", [](Situation& s) { s.state.testFailure = "mapped"; }, "mapped"},
        {"a reading without battery values", [](Situation& s) { s.state.readingStarted = true; },
         "There were not enough verified battery readings to create a report. Check the connection and try again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto view = situation(c.change).view();
        // ASSERT_TRUE returns from the whole test function, so a non-failed case stops the
        // remaining rows from running.
        ASSERT_TRUE(view.failed);
        EXPECT_EQ(view.failureMessage.value_or("<none>"), c.message);
        // A failed view replaces the body text entirely.
        EXPECT_FALSE(view.bodyText);
    }
    // The counterpart of the last case: the same started reading with batteryValues set is not a
    // failure.
    EXPECT_FALSE(situation([](Situation& s) {
                     s.state.readingStarted = true;
                     s.batteryValues = true;
                 })
                     .view()
                     .failed);
}

TEST(RapidTestStatusPanel, buttonsAndTheirEnablement) {
    struct Case {
        const char* name;
        Change change;
        const char* label;
        bool mainEnabled;
        bool stopVisible;
        bool helpVisible;
        bool cableHelpVisible;
    };
    // Columns after the name are label, main enabled, stop visible, help button visible, cable
    // help visible.
    const Case cases[] = {
        {"ready", [](Situation&) {}, "Start test", true, false, true, true},
        {"running, the window busy", both(running, [](Situation& s) { s.state.busy = true; }), "Test in progress",
         false, true, false, false},
        {"reading", [](Situation& s) { s.scan.busy = true; }, "Test in progress", false, true, false, false},
        {"failed after connecting",
         [](Situation& s) {
             s.state.readingStarted = true;
             s.scan.connectionEstablished = true;
         },
         "Try test again", true, false, true, true},
        {"failed before connecting", [](Situation& s) { s.state.testFailure = "x"; }, "Check connection again", true,
         false, true, true},
        {"not set up", [](Situation& s) { s.state.testPage.profile.reset(); }, "Start test", false, false, true, false},
        {"not set up, help shown",
         [](Situation& s) {
             s.state.testPage.profile.reset();
             s.state.testPage.helpVisible = true;
         },
         "Start test", false, false, true, true},
        {"another action runs", [](Situation& s) { s.state.busy = true; }, "Start test", false, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto view = situation(c.change).view();
        EXPECT_EQ(view.mainButtonLabel, c.label);
        EXPECT_EQ(view.mainButtonEnabled, c.mainEnabled);
        EXPECT_EQ(view.stopVisible, c.stopVisible);
        EXPECT_EQ(view.helpButtonVisible, c.helpVisible);
        EXPECT_EQ(view.cableHelpVisible, c.cableHelpVisible);
    }
    // A failure before connecting uses the retry icon alongside the "Check connection again"
    // label.
    EXPECT_EQ(situation([](Situation& s) { s.state.testFailure = "x"; }).view().mainButtonIcon, TestButtonIcon::retry);
    // helpVisible flips the help button label to "Hide help".
    EXPECT_EQ(situation([](Situation& s) { s.state.testPage.helpVisible = true; }).view().helpButtonLabel, "Hide help");
}

TEST(RapidTestStatusPanel, theProgressBarFollowsTheReadsAndIsIndeterminateWhileConnecting) {
    // Running but not connected shows an indeterminate bar.
    const auto connecting = situation(running).view();
    EXPECT_TRUE(connecting.progressVisible);
    EXPECT_FALSE(connecting.progressDeterminate);
    const auto reading = situation([](Situation& s) {
                             s.scan.busy = true;
                             s.scan.connectionEstablished = true;
                             // Reads pass straight through: 4 completed of 10 total gives value 4
                             // and maximum 10, with no scaling to a percentage.
                             s.scan.totalReads = 10;
                             s.scan.completedReads = 4;
                         }).view();
    EXPECT_TRUE(reading.progressDeterminate);
    EXPECT_EQ(reading.progressValue, 4);
    EXPECT_EQ(reading.progressMaximum, 10);
    const auto authorizing = situation([](Situation& s) {
                                 s.scan.busy = true;
                                 s.scan.authorizing = true;
                                 // During authorization the view copies scan.status verbatim into
                                 // authorizingStatus.
                                 s.scan.status = "Authorizing battery access";
                             }).view();
    EXPECT_EQ(authorizing.authorizingStatus, "Authorizing battery access");
    // In the idle baseline no progress bar shows.
    EXPECT_FALSE(situation([](Situation&) {}).view().progressVisible);
}

TEST(RapidTestStatusPanel, theCableGuideReplacesTheMainButtonAndNamesItsStep) {
    // An empty interface list is enough to open the guide; only the step texts and enablement are
    // checked.
    const std::vector<DiagnosticNetworkInterface> none;
    // The lambda captures none by reference, which stays alive because every call happens inside
    // this test.
    auto open = [&](bool reconnect) {
        return situation([&](Situation& s) {
            s.state.testPage.cableGuide.emplace(none);
            s.state.testPage.reconnectStep = reconnect;
        });
    };
    const auto disconnect = open(false).view();
    EXPECT_TRUE(disconnect.cableGuideOpen);
    EXPECT_FALSE(disconnect.mainButtonVisible);
    EXPECT_EQ(disconnect.cableGuideTitle, "Identify your vehicle cable");
    EXPECT_EQ(disconnect.cableGuideCheckLabel, "I've disconnected the cable");
    const auto reconnect = open(true).view();
    EXPECT_EQ(reconnect.cableGuideTitle, "Reconnect the vehicle cable");
    EXPECT_EQ(reconnect.cableGuideText,
              "Reconnect the vehicle cable to the same port. Wait a few seconds, then check the cable.");
    EXPECT_EQ(reconnect.cableGuideCheckLabel, "Check reconnected cable");
    EXPECT_TRUE(reconnect.cableGuideEnabled);
    // The Situation is edited directly after construction; view() recomputes, so the busy flag
    // disables the guide's check button.
    Situation busy = open(true);
    busy.state.busy = true;
    EXPECT_FALSE(busy.view().cableGuideEnabled);
}

TEST(RapidTestStatusPanel, thePanelGivesWayToTheReportAreaAfterAGoodReading) {
    struct Case {
        const char* name;
        Change change;
        bool selection;
        bool panel;
        bool report;
    };
    // A good reading needs both attemptDetails and batteryValues; the "no battery values" case
    // sets only the first.
    const Change good = [](Situation& s) {
        s.state.testPage.attemptDetails = VehicleDetails{};
        s.batteryValues = true;
    };
    // Columns are selection panel, status panel, and report area. The selection panel shows only
    // for an unconfirmed vehicle.
    const Case cases[] = {
        {"not confirmed", [](Situation& s) { s.state.testPage.vehicleConfirmed = false; }, true, false, false},
        {"confirmed, no attempt", [](Situation&) {}, false, true, false},
        {"good reading", good, false, false, true},
        {"good reading, a report is being made",
         both(good,
              [](Situation& s) {
                  s.state.busy = true;
                  // Busy in the report area keeps the report; busy in the test area brings the
                  // status panel back; busy in the page area hides both.
                  s.state.area = shell_area::kReport;
              }),
         false, false, true},
        {"good reading, a test action runs",
         both(good,
              [](Situation& s) {
                  s.state.busy = true;
                  s.state.area = shell_area::kTest;
              }),
         false, true, false},
        {"good reading, the page busy elsewhere",
         both(good,
              [](Situation& s) {
                  s.state.busy = true;
                  s.state.area = shell_area::kPage;
              }),
         false, false, false},
        {"scan error",
         both(good,
              [](Situation& s) {
                  // Any scan error, regardless of kind, keeps the status panel instead of the
                  // report.
                  s.scan.error = ErrorRecord{ErrorKind::state, ErrorReason::none, "x"};
              }),
         false, true, false},
        {"cancelled", both(good, [](Situation& s) { s.scan.cancelled = true; }), false, true, false},
        {"test failure", both(good, [](Situation& s) { s.state.testFailure = "x"; }), false, true, false},
        {"no battery values", [](Situation& s) { s.state.testPage.attemptDetails = VehicleDetails{}; }, false, true,
         false},
        {"scan busy", both(good, [](Situation& s) { s.scan.busy = true; }), false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto sections = situation(c.change).sections();
        EXPECT_EQ(sections.selectionPanel, c.selection);
        // The vehicle summary is asserted as the exact inverse of the selection panel.
        EXPECT_EQ(sections.vehicleSummary, !c.selection);
        EXPECT_EQ(sections.statusPanel, c.panel);
        EXPECT_EQ(sections.reportArea, c.report);
    }
}

// A Mercedes-Benz reading keeps its access record, readout details and raw responses beside the
// values: the summary shows the VIN and the numbers only, in the decoded order.
TEST(RapidTestStatusPanel, theReadingSummaryShowsTheVinAndTheMeasuredNumbers) {
    // Formatting examples: 393.0 becomes "393 V", 78.50192 becomes "78.5 %", and -12.34 keeps its
    // sign; the string field voltage_source and the access and response fields are dropped.
    const Json decoded = Json::parse(R"({
        "vin": "W1K2970BENCH00001", "Voltage": 393.0, "Battery SoH": 90.5, "voltage_source": "bms_pack_voltage",
        "mercedes_authentication_attempted": true, "mercedes_access": {"status": "authenticated"},
        "mercedes_did_responses": [{"did": "F190"}], "Mileage": 45678, "Battery SoC": 78.50192, "Current": -12.34})");
    EXPECT_EQ(readingSummaryLines(decoded),
              (std::vector<std::string>{"VIN: W1K2970BENCH00001", "Voltage: 393 V", "Battery SoH: 90.5 %",
                                        "Mileage: 45678 km", "Battery SoC: 78.5 %", "Current: -12.34 A"}));
}

} // namespace
} // namespace kelvara
