#include "app/report_form_rules.h"

#include "app/report_reading_fixture.h"

#include "core/error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace kelvara::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

/// The finished reading with a decoded value, its journal and the test's metadata.
ReportReading journalledReading() {
    ReportReading reading = finishedReading();
    reading.decoded["soh"] = 96.5;
    reading.testId = "T-1";
    reading.testMetadata = Json{
        {"profile_hash", "abc"}, {"session_id", "s-1"}, {"app_version", "1.2.0"}, {"build_number", "7"}};
    return reading;
}
std::string formFailureOf(const ReportReading& reading, const ReportSelection& selection) {
    try {
        (void)reportDataFor(reading, selection);
    } catch (const Error& error) {
        return error.what();
    }
    return "no failure";
}

TEST(ReportChecks, failInTheirOrderWithTheirTexts) {
    struct Case {
        const char* name;
        std::function<void(ReportReading&, ReportSelection&)> spoil;
        std::string failure;
    };
    const std::string state = "Bad state: ";
    const std::string format = "FormatException: ";
    const Case cases[] = {
        {"no attempt", [](ReportReading& r, ReportSelection&) { r.attemptDetails.reset(); },
         state + report_text::kNoBatteryValues},
        {"raw captures only", [](ReportReading& r, ReportSelection&) { r.hasBatteryValues = false; },
         state + report_text::kNoBatteryValues},
        {"cancelled, before the selection check",
         [](ReportReading& r, ReportSelection& s) {
             r.cancelled = true;
             s.model = "XC40";
         },
         state + report_text::kNoBatteryValues},
        {"reading error",
         [](ReportReading& r, ReportSelection&) {
             r.error = ErrorRecord{ErrorKind::doip, ErrorReason::none, "DoipException: gone"};
         },
         state + report_text::kNoBatteryValues},
        {"model changed, before the VIN checks",
         [](ReportReading&, ReportSelection& s) {
             s.model = "XC40";
             s.vinField = "nonsense";
         },
         state + report_text::kSelectionChanged},
        {"typed VIN differs", [](ReportReading&, ReportSelection& s) { s.vinField = "YV1XZK7V1P2000002"; },
         format + report_text::kVinDiffers},
        {"decoded VIN invalid, field blank",
         [](ReportReading& r, ReportSelection& s) {
             r.decoded["vin"] = "SHORT";
             s.vinField = "  ";
         },
         format + report_text::kVinRequired},
        {"no model year and no date", [](ReportReading&, ReportSelection& s) { s.modelYear.reset(); },
         format + report_text::kModelYearRequired},
        {"usable above gross", [](ReportReading&, ReportSelection& s) { s.netCapacityField = "90"; },
         format + report_text::kCapacities},
        {"typed VIN in lower case matches",
         [](ReportReading&, ReportSelection& s) { s.vinField = " yv1xzk7v1p2000001 "; }, "no failure"},
        {"a manufacture date stands in for the model year",
         [](ReportReading&, ReportSelection& s) {
             s.modelYear.reset();
             s.manufactureDateField = "2023-05-01";
         },
         "no failure"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReportReading reading = finishedReading();
        ReportSelection selection = volvoSelection();
        c.spoil(reading, selection);
        EXPECT_EQ(formFailureOf(reading, selection), c.failure);
    }
}

TEST(ReportData, addsTheDiagnosticMembersOverTheVehicleAndDecodedValues) {
    ReportSelection selection = volvoSelection();
    selection.profileId = "volvo_ex40";
    const Json data = reportDataFor(journalledReading(), selection);
    EXPECT_EQ(data["vin"], kReportVin);
    EXPECT_EQ(data["soh"], 96.5);
    EXPECT_EQ(data["diagnostic_transport"], "DoIP");
    EXPECT_EQ(data["diagnostic_profile"], "volvo_ex40");
    EXPECT_EQ(data["diagnostic_test_id"], "T-1");
    EXPECT_EQ(data["diagnostic_profile_hash"], "abc");
    EXPECT_EQ(data["diagnostic_build_number"], "7");
    EXPECT_FALSE(data.contains("Mileage"));
}

TEST(ReportData, aDecodedMileageIsNeverReplacedByATypedOne) {
    struct Case {
        const char* name;
        std::optional<Json> decodedMileage; ///< none: the reading has no "Mileage"
        const char* typed;
        Json mileage;
        Json source;
    };
    const Case cases[] = {
        {"decoded kept", Json(41000), "52000", Json(41000), Json()},
        {"typed sent as the customer's", std::nullopt, "52000", Json(52000.0), Json("customer")},
        {"decoded null, typed sent", Json(nullptr), "12,5", Json(12.5), Json("customer")},
        {"nothing typed", std::nullopt, "", Json(), Json()},
        {"typed text not a number", std::nullopt, "lots", Json(), Json()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReportReading reading = finishedReading();
        if (c.decodedMileage) {
            reading.decoded["Mileage"] = *c.decodedMileage;
        }
        ReportSelection selection = volvoSelection();
        selection.mileageField = c.typed;
        const Json data = reportDataFor(reading, selection);
        EXPECT_EQ(data.value("Mileage", Json()), c.mileage);
        EXPECT_EQ(data.value("mileage_source", Json()), c.source);
    }
}

TEST(ReportWarnings, showOnlyTheBalanceAndSavedSubmissionNoticesCaseSensitively) {
    EXPECT_THAT(customerReportWarnings(
                    {"Report log upload failed", "voucher update failed: HTTP 500", "a saved submission is pending"}),
                ElementsAre(report_text::kBalanceWarning, report_text::kSavedSubmissionWarning));
    EXPECT_THAT(customerReportWarnings({"a saved submission is pending", "voucher update failed"}),
                ElementsAre(report_text::kBalanceWarning, report_text::kSavedSubmissionWarning));
    EXPECT_THAT(customerReportWarnings({"Report log upload failed"}), IsEmpty());
    EXPECT_THAT(customerReportWarnings({"Voucher update failed", "Saved submission"}), IsEmpty());
}

TEST(ReportDates, showLocalTimeInUsEnglishOrSayTheyAreUnavailable) {
    struct Case {
        Json time;
        const char* shown;
    };
    const Case cases[] = {
        {Json("2026-12-14T15:04:59.123"), "Dec 14, 2026 15:04"},
        {Json("2026-01-05T09:00:00.000"), "Jan 5, 2026 09:00"},
        {Json("yesterday"), "Date unavailable"},
        {Json(20261214), "Date unavailable"},
        {Json(), "Date unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.time.dump());
        EXPECT_EQ(reportDateText(c.time), c.shown);
    }
}

TEST(ReportHistoryLine, joinsThePresentParts) {
    EXPECT_EQ(
        historyDetailLine(Json{{"license_plate", "ABC123"}, {"vin", kReportVin}, {"test_time", "2026-12-14T15:04:00"}}),
        std::string("ABC123  \u00B7  VIN: ") + kReportVin + "  \u00B7  Dec 14, 2026 15:04");
    EXPECT_EQ(historyDetailLine(Json{{"license_plate", ""}, {"vin", kReportVin}, {"test_time", "soon"}}),
              std::string("VIN: ") + kReportVin + "  \u00B7  Date unavailable");
}

} // namespace
} // namespace kelvara::test
