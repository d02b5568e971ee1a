/*
 * Tests the pure functions that turn shell state into what the window shows: the frame view, the
 * lookup market, the reveal target and the unsaved-test check. Most tests build a default
 * ShellState, set one or two fields, and compare the derived values. The tables run under
 * SCOPED_TRACE, so a failing row names itself.
 */
#include "app/shell_state.h"

#include <gtest/gtest.h>

namespace kelvara {
namespace {

TEST(ShellFrameView, busyWindowLocksTheMenuAndTheRail) {
    struct Case {
        const char* name;
        bool runnerBusy;
        bool scanBusy;
        bool busy;
    };
    const Case cases[] = {
        {"idle", false, false, false},
        {"operation running", true, false, true},
        {"test controller running", false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShellState state;
        state.busy = c.runnerBusy;
        // The window counts as busy when either the runner flag or the scanBusy argument is set.
        // In the third row, state.busy is false and scanBusy is true, and the menu and rail are
        // still expected to lock.
        const ShellFrameView view = shellFrameView(state, c.scanBusy);
        EXPECT_EQ(view.windowBusy, c.busy);
        EXPECT_EQ(view.accountMenuEnabled, !c.busy);
        EXPECT_EQ(view.railEnabled, !c.busy);
    }
}

TEST(ShellFrameView, onlyPageAreaFailuresShowAboveThePage) {
    struct Case {
        const char* area;
        bool shown;
    };
    const Case cases[] = {{"page", true},        {"lookup", false},  {"report", false},
                          {"reportFile", false}, {"support", false}, {"test", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.area);
        ShellState state;
        state.area = c.area;
        // The message starts with "Bad state: ". The page row expects that prefix stripped from
        // pageError, and every other area expects no pageError at all.
        state.actionError = ErrorRecord{ErrorKind::state, ErrorReason::updateInstalling,
                                        "Bad state: The application is preparing an update. Please wait for it to "
                                        "reopen."};
        const auto view = shellFrameView(state, false);
        EXPECT_EQ(view.pageError.has_value(), c.shown);
        if (c.shown) {
            EXPECT_EQ(*view.pageError, "The application is preparing an update. Please wait for it to reopen.");
        }
    }
}

TEST(ShellFrameView, railSelectsTheTwoDestinationsButNotTheAccountPage) {
    ShellState state;
    // A default ShellState starts on rapidTest, so the rail selects it before any page is set.
    EXPECT_EQ(shellFrameView(state, false).railSelection, ShellPage::rapidTest);
    state.page = ShellPage::reports;
    EXPECT_EQ(shellFrameView(state, false).railSelection, ShellPage::reports);
    state.page = ShellPage::account;
    EXPECT_FALSE(shellFrameView(state, false).railSelection.has_value());
}

TEST(LookupMarket, isTheAccountCountryOrSweden) {
    // The table expects only the exact, case-sensitive country names to pass through. Lowercase
    // "norway", unlisted countries and the empty string all fall back to Sweden.
    const std::pair<const char*, const char*> cases[] = {
        {"Norway", "Norway"},        {"Denmark", "Denmark"}, {"Netherlands", "Netherlands"}, {"Sweden", "Sweden"},
        {"International", "Sweden"}, {"Finland", "Sweden"},  {"norway", "Sweden"},           {"", "Sweden"},
    };
    for (const auto& [locale, market] : cases) {
        SCOPED_TRACE(locale);
        EXPECT_EQ(lookupMarketFor(locale), market);
    }
}

TEST(RevealTarget, areasWithPanelsAreRevealedTheRestScrollToTop) {
    struct Case {
        const char* area;
        std::optional<std::string> key;
        bool focus;
    };
    // Only "test" both gets a panel key and focuses the test panel. Page, support and unknown
    // areas get no key and just scroll to the top.
    const Case cases[] = {
        {"test", area_key::kTest, true},      {"lookup", area_key::kLookup, false},
        {"report", area_key::kReport, false}, {"reportFile", area_key::kReportFile, false},
        {"page", std::nullopt, false},        {"support", std::nullopt, false},
        {"elsewhere", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.area);
        const RevealTarget target = revealTargetFor(c.area);
        EXPECT_EQ(target.areaKey, c.key);
        EXPECT_EQ(target.focusTestPanel, c.focus);
    }
}

TEST(UnsavedTest, needsValuesNoReportAndNoCancellation) {
    // The result is true only when the first argument is set and the other two are clear.
    // Following the test name, these mean values present, no report, and no cancellation.
    EXPECT_TRUE(hasUnsavedTest(true, false, false));
    EXPECT_FALSE(hasUnsavedTest(false, false, false));
    EXPECT_FALSE(hasUnsavedTest(true, true, false));
    EXPECT_FALSE(hasUnsavedTest(true, false, true));
}

} // namespace
} // namespace kelvara
