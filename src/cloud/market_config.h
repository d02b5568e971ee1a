#pragma once

#include "core/deployment_settings.h"
#include "core/json.h"

#include <optional>
#include <string>
#include <string_view>

namespace kelvara {

enum class ReportApiGeneration {
    legacy,
    v2
};

/// One row of the market table.
struct MarketProfile {
    std::string_view languageCode;
    ReportApiGeneration apiGeneration{ReportApiGeneration::legacy};
    std::optional<std::string_view> legacyRoute{};
};

/// Where one market's report, dealer-insight and dealer-PDF requests go, and in which language.
struct ReportRouteConfig {
    std::string language;
    ReportApiGeneration generation{ReportApiGeneration::legacy};
    std::string reportUrl;
    std::string dealerInsightUrl;
    std::string dealerPdfUrl;
    /// What the report history records as the report's language.
    std::string reportLanguage;
};

/// The markets of the report API, chosen by the account's locale; every locale that is not a
/// market gets the international one.
class MarketConfig {
public:
    /// The report API's base URL (its stage path included) from the deployment settings, without
    /// trailing slashes, checked as a secure URL; StateError or HttpClientError naming the problem
    /// otherwise. Every route of the report API is built on it.
    static std::string reportApiBaseUrl(const DeploymentSettings& settings);

    /// The market of the locale; an unknown locale is reported once per process on the debug
    /// console and gets the international market.
    static MarketProfile profileForLocale(std::string_view locale);
    static ReportRouteConfig reportRouteConfig(std::string_view locale, std::string_view reportApiBaseUrl);

    /// Trimmed and lower-cased.
    static std::string normalizeKey(std::string_view locale);
};

/// For a v2 route the payload with "report_language" set to the route's language (in place when
/// present); a legacy route tells the market by its path, so the payload stays as it is.
Json withReportLanguage(Json payload, const ReportRouteConfig& routes);

/// The report API envelope: {"body": "<compact JSON of the payload>"}, where the payload always
/// says "supports_cell_voltage_warning": true. Non-ASCII text is written as UTF-8.
std::string encodeReportRequestBody(const Json& payload);

} // namespace kelvara
