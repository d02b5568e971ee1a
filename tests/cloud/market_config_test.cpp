#include "cloud/market_config.h"

#include "core/error.h"

#include <QString>
#include <QtGlobal>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kelvara;
using testing::ElementsAre;

namespace {

constexpr const char* kBase = "https://api.example.test/dev";

std::vector<std::string>& consoleLines() {
    static std::vector<std::string> lines;
    return lines;
}

/// Keeps what reaches the debug console while it lives.
class ConsoleCapture {
public:
    ConsoleCapture() {
        consoleLines().clear();
        m_previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
            consoleLines().push_back(text.toStdString());
        });
    }
    ~ConsoleCapture() { qInstallMessageHandler(m_previous); }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

private:
    QtMessageHandler m_previous;
};

std::string unknownLocaleLine(const std::string& shown) {
    return "\u26A0\uFE0F [MarketConfig] Unknown locale \"" + shown + "\"; using the International market profile.";
}

} // namespace

// The unknown locales of this table are used by no other test: each is reported once per process.
TEST(MarketConfig, everyMarketAndLocaleGetsItsRoutesAndLanguages) {
    const ConsoleCapture capture;
    struct Case {
        const char* locale;
        const char* report;
        const char* dealerInsight;
        const char* language;
        const char* reportLanguage;
        ReportApiGeneration generation;
    };
    const auto legacy = ReportApiGeneration::legacy;
    const auto v2 = ReportApiGeneration::v2;
    const Case cases[] = {
        {"Sweden", "", "/dealer-insight", "sv", "sv", legacy},
        {"Denmark", "/dk", "/dealer-insight/dk", "da", "dk", legacy},
        {"Netherlands", "/nl", "/dealer-insight/nl", "nl", "nl", legacy},
        {"Norway", "/no", "/dealer-insight/no", "nb", "no", legacy},
        {"International", "/en", "/dealer-insight/en", "en", "en", legacy},
        {"Germany", "/v2/report", "/v2/dealer-insight", "de", "de", v2},
        {"France", "/v2/report", "/v2/dealer-insight", "fr", "fr", v2},
        {"Spain", "/v2/report", "/v2/dealer-insight", "es", "es", v2},
        {"Italy", "/v2/report", "/v2/dealer-insight", "it", "it", v2},
        {"Finland", "/v2/report", "/v2/dealer-insight", "fi", "fi", v2},
        {" Norway ", "/no", "/dealer-insight/no", "nb", "no", legacy},
        {"SWEDEN", "", "/dealer-insight", "sv", "sv", legacy},
        {"", "/en", "/dealer-insight/en", "en", "en", legacy},
        {"Atlantis", "/en", "/dealer-insight/en", "en", "en", legacy},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale);
        const ReportRouteConfig routes = MarketConfig::reportRouteConfig(c.locale, kBase);
        EXPECT_EQ(routes.reportUrl, std::string(kBase) + c.report);
        EXPECT_EQ(routes.dealerInsightUrl, std::string(kBase) + c.dealerInsight);
        EXPECT_EQ(routes.dealerPdfUrl, std::string(kBase) + "/v2/dealer-insight/pdf");
        EXPECT_EQ(routes.language, c.language);
        EXPECT_EQ(routes.reportLanguage, c.reportLanguage);
        EXPECT_EQ(routes.generation, c.generation);
    }
    for (const char* again : {"Atlantis", " Atlantis\t", "\t", "Norway"}) {
        (void)MarketConfig::profileForLocale(again);
    }
    EXPECT_THAT(consoleLines(), ElementsAre(unknownLocaleLine("<empty>"), unknownLocaleLine("Atlantis")));
}

TEST(MarketConfig, theBaseUrlComesFromTheDeploymentAndMustBeSecure) {
    const auto baseUrl = [](Json settings) {
        return MarketConfig::reportApiBaseUrl(DeploymentSettings::fromJson(std::move(settings)));
    };
    EXPECT_EQ(baseUrl({{"reportApiBaseUrl", "https://a.test/dev/"}}), "https://a.test/dev");
    EXPECT_THROW(baseUrl(Json::object()), StateError);
    EXPECT_THROW(baseUrl({{"reportApiBaseUrl", "http://a.test/dev"}}), HttpClientError);
}

TEST(ReportRequestBody, wrapsTheCompactPayloadWithTheCellVoltageFlag) {
    struct Case {
        const char* name;
        Json payload;
        const char* inner;
    };
    const Case cases[] = {
        {"the flag is appended", Json{{"vin", "YV1XZK9V0RA000001"}},
         R"({"vin":"YV1XZK9V0RA000001","supports_cell_voltage_warning":true})"},
        {"a false flag is replaced in place", Json{{"supports_cell_voltage_warning", false}, {"vin", "X"}},
         R"({"supports_cell_voltage_warning":true,"vin":"X"})"},
        {"non-ASCII text stays UTF-8", Json{{"model", "\xC3\x85sa \xE2\x80\x93 \xC5\xA0koda"}, {"n", {1, 2.5}}},
         "{\"model\":\"\xC3\x85sa \xE2\x80\x93 \xC5\xA0koda\",\"n\":[1,2.5],\"supports_cell_voltage_warning\":true}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = encodeReportRequestBody(c.payload);
        EXPECT_EQ(body, dumpCompact(Json{{"body", c.inner}}));
    }
}

TEST(ReportRequestBody, onlyV2RoutesCarryTheReportLanguage) {
    const Json payload{{"report_language", "xx"}, {"vin", "X"}};
    const Json german = withReportLanguage(payload, MarketConfig::reportRouteConfig("Germany", kBase));
    EXPECT_EQ(dumpCompact(german), R"({"report_language":"de","vin":"X"})");
    EXPECT_EQ(dumpCompact(withReportLanguage(Json{{"vin", "X"}}, MarketConfig::reportRouteConfig("Finland", kBase))),
              R"({"vin":"X","report_language":"fi"})");
    EXPECT_EQ(withReportLanguage(payload, MarketConfig::reportRouteConfig("Denmark", kBase)), payload);
    EXPECT_EQ(payload["report_language"], "xx");
}
