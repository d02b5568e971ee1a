/*
 * Resolves an account locale to a row of a fixed market table and derives from that row the report
 * API's URLs and language; an unknown locale falls back to the international profile and is logged
 * once per distinct text. reportApiBaseUrl supplies the base that reportRouteConfig builds on. The
 * two free functions then shape a request: withReportLanguage adds the language for v2 routes, and
 * encodeReportRequestBody wraps the payload in the API's envelope.
 */
#include "cloud/market_config.h"

#include "core/text.h"
#include "platform/http/http_client.h"

#include <QDebug>
#include <QString>

#include <array>
#include <mutex>
#include <set>
#include <utility>

namespace kelvara {
namespace {

using Market = std::pair<std::string_view, MarketProfile>;
constexpr auto legacy = ReportApiGeneration::legacy;
constexpr auto v2 = ReportApiGeneration::v2;

constexpr MarketProfile kInternational{"en", legacy, "en"};

// Searched by normalized key with a linear scan; legacy rows with a route segment get path-based
// URLs, and legacy rows without one use the bare base URL.
const std::array<Market, 10> kMarkets{{
    {"sweden", {"sv", legacy, std::nullopt}},
    {"denmark", {"da", legacy, "dk"}},
    {"netherlands", {"nl", legacy, "nl"}},
    {"norway", {"nb", legacy, "no"}},
    {"international", kInternational},
    {"germany", {"de", v2, std::nullopt}},
    {"france", {"fr", v2, std::nullopt}},
    {"spain", {"es", v2, std::nullopt}},
    {"italy", {"it", v2, std::nullopt}},
    {"finland", {"fi", v2, std::nullopt}},
}};

/// True the first time `locale` is seen in this process.
bool firstWarningFor(const std::string& locale) {
    // Function-local statics shared by every caller and guarded by the mutex; the set only grows,
    // by one entry per distinct unknown locale text.
    static std::mutex mutex;
    static std::set<std::string> warned;
    const std::lock_guard lock(mutex);
    return warned.insert(locale).second;
}

void warnUnknownLocale(std::string_view locale) {
    // Trimmed but not lower-cased, so "XX" and "xx" each warn once; a blank locale is shown as
    // <empty>.
    std::string shown = trimmed(locale);
    if (shown.empty()) {
        shown = "<empty>";
    }
    if (firstWarningFor(shown)) {
        const std::string line = "\u26A0\uFE0F [MarketConfig] Unknown locale \"" + shown +
                                 "\"; using the International market profile.";
        qDebug().noquote() << QString::fromStdString(line);
    }
}

} // namespace

std::string MarketConfig::reportApiBaseUrl(const DeploymentSettings& settings) {
    std::string url = settings.requireText(DeploymentSettings::kReportApiBaseUrlSetting);
    // Strips every trailing slash so that routes can append "/..." without doubling, e.g.
    // ".../stage//" becomes ".../stage".
    while (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
    requireSecureUrl(url);
    return url;
}

std::string MarketConfig::normalizeKey(std::string_view locale) {
    return toLowerAscii(trimmed(locale));
}

MarketProfile MarketConfig::profileForLocale(std::string_view locale) {
    const std::string key = normalizeKey(locale);
    for (const auto& [name, profile] : kMarkets) {
        if (name == key) {
            return profile;
        }
    }
    warnUnknownLocale(locale);
    return kInternational;
}

// E.g. "denmark" (legacy, segment "dk") gives base/dk and base/dealer-insight/dk with report
// language "dk"; "sweden" (legacy, no segment) gives base and base/dealer-insight with "sv";
// "germany" gives base/v2/report. The dealer PDF always uses the v2 path.
ReportRouteConfig MarketConfig::reportRouteConfig(std::string_view locale, std::string_view reportApiBaseUrl) {
    const MarketProfile profile = profileForLocale(locale);
    const std::string base(reportApiBaseUrl);
    ReportRouteConfig routes;
    routes.language = std::string(profile.languageCode);
    routes.generation = profile.apiGeneration;
    routes.dealerPdfUrl = base + "/v2/dealer-insight/pdf";
    if (profile.apiGeneration == ReportApiGeneration::v2) {
        routes.reportUrl = base + "/v2/report";
        routes.dealerInsightUrl = base + "/v2/dealer-insight";
        routes.reportLanguage = routes.language;
    } else if (profile.legacyRoute) {
        const std::string segment(*profile.legacyRoute);
        routes.reportUrl = base + "/" + segment;
        routes.dealerInsightUrl = base + "/dealer-insight/" + segment;
        routes.reportLanguage = segment;
    } else {
        routes.reportUrl = base;
        routes.dealerInsightUrl = base + "/dealer-insight";
        routes.reportLanguage = routes.language;
    }
    return routes;
}

Json withReportLanguage(Json payload, const ReportRouteConfig& routes) {
    if (routes.generation == ReportApiGeneration::v2) {
        payload["report_language"] = routes.language;
    }
    return payload;
}

std::string encodeReportRequestBody(const Json& payload) {
    // Works on a copy, then stores its compact text as the string value of "body", so the payload
    // is JSON-encoded twice.
    Json inner = payload;
    inner["supports_cell_voltage_warning"] = true;
    Json envelope = Json::object();
    envelope["body"] = dumpCompact(inner);
    return dumpCompact(envelope);
}

} // namespace kelvara
