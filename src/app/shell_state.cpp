#include "app/shell_state.h"

#include "app/customer_presentation.h"

#include <array>

namespace kelvara {

ShellFrameView shellFrameView(const ShellState& state, bool scanBusy) {
    ShellFrameView view;
    view.windowBusy = scanBusy || state.busy;
    view.accountMenuEnabled = !view.windowBusy;
    view.railEnabled = !view.windowBusy;
    if (state.page != ShellPage::account) {
        view.railSelection = state.page;
    }
    view.loadingIndicator = state.loading;
    if (state.actionError && state.area == shell_area::kPage) {
        view.pageError = customerError(*state.actionError);
    }
    return view;
}

std::string_view screenName(ShellPage page) {
    switch (page) {
    case ShellPage::rapidTest:
        return "rapid_test";
    case ShellPage::reports:
        return "reports";
    case ShellPage::account:
        return "account";
    }
    return "rapid_test";
}

std::string lookupMarketFor(std::string_view locale) {
    static constexpr std::array<std::string_view, 4> kLookupCountries{"Sweden", "Norway", "Denmark", "Netherlands"};
    for (const auto country : kLookupCountries) {
        if (locale == country) {
            return std::string(country);
        }
    }
    return "Sweden";
}

RevealTarget revealTargetFor(std::string_view area) {
    if (area == shell_area::kTest) {
        return {.areaKey = area_key::kTest, .focusTestPanel = true};
    }
    if (area == shell_area::kReport) {
        return {.areaKey = area_key::kReport};
    }
    if (area == shell_area::kReportFile) {
        return {.areaKey = area_key::kReportFile};
    }
    if (area == shell_area::kLookup) {
        return {.areaKey = area_key::kLookup};
    }
    return {};
}

bool hasUnsavedTest(bool hasBatteryValues, bool hasReport, bool cancelled) {
    return hasBatteryValues && !hasReport && !cancelled;
}

} // namespace kelvara
