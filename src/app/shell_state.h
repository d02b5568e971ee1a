#pragma once

#include "app/rapid_test_page_state.h"
#include "core/error.h"
#include "core/json.h"
#include "models/diagnostic_profile.h"
#include "protocol/network/diagnostic_network_interface.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara {

/// The pages of the main window, by their number.
enum class ShellPage : int {
    rapidTest = 0,
    reports = 1,
    account = 2
};

/// The screen areas that an operation's failure belongs to.
namespace shell_area {
inline constexpr const char* kPage = "page";
inline constexpr const char* kTest = "test";
inline constexpr const char* kLookup = "lookup";
inline constexpr const char* kReport = "report";
inline constexpr const char* kReportFile = "reportFile";
inline constexpr const char* kSupport = "support";
} // namespace shell_area

/// Everything the main window shows, as one value; the controller changes it, the widgets read it.
struct ShellState {
    ShellPage page{ShellPage::rapidTest};
    bool loading{true};                       ///< until the first loading of the lists has ended
    bool busy{false};                         ///< an operation of the action runner is running
    std::string area{shell_area::kPage};      ///< of the running or last operation
    std::optional<ErrorRecord> actionError{}; ///< the last failure outside the test area
    std::optional<std::string> testFailure{}; ///< customer text of the last failure of the test area
    std::string market{};                     ///< the registration lookup's country
    std::vector<DiagnosticProfile> profiles{};
    std::vector<DiagnosticNetworkInterface> adapters{};
    std::optional<std::string> lastAdapter{};
    bool readingStarted{false};
    std::optional<Json> reportResult{};
    RapidTestPageState testPage{};
};

/// What the frame around the pages shows.
struct ShellFrameView {
    bool windowBusy{false};
    bool accountMenuEnabled{true};
    bool railEnabled{true};
    std::optional<ShellPage> railSelection{}; ///< none on the account page
    bool loadingIndicator{true};
    std::optional<std::string> pageError{}; ///< the customer text above the page
};

ShellFrameView shellFrameView(const ShellState& state, bool scanBusy);

/// The screen name that the navigation log line gives a page.
std::string_view screenName(ShellPage page);

/// The lookup country of an account locale: one of the four lookup countries, else Sweden.
std::string lookupMarketFor(std::string_view locale);

/// Where a failed operation's area is brought into view: the panel of an area key (and the test
/// panel's focus), or the top of the page when the area has no panel.
struct RevealTarget {
    std::optional<std::string> areaKey{};
    bool focusTestPanel{false};
};
RevealTarget revealTargetFor(std::string_view area);

/// The object names that the area panels carry.
namespace area_key {
inline constexpr const char* kLookup = "lookupArea";
inline constexpr const char* kTest = "testArea";
inline constexpr const char* kReport = "reportArea";
inline constexpr const char* kReportFile = "reportFileArea";
} // namespace area_key

/// Whether the host must keep an update from closing the program: a test with battery values
/// that has no report and was not cancelled.
bool hasUnsavedTest(bool hasBatteryValues, bool hasReport, bool cancelled);

} // namespace kelvara
