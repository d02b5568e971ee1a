/*
 * Tests the report record helpers: local ISO‑8601 time formatting and parsing, certificate id
 * generation, removal of non-finite numbers from report data, decoding of report API answers, and
 * the JSON round trips of PreparedReport and ReportResult. Each test passes literal inputs and
 * compares the exact text, value or exception type that comes back.
 */
#include "cloud/report_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <set>

using namespace kelvara;
using namespace std::chrono;
using testing::HasSubstr;

namespace {

// Builds a local wall-clock time from its parts; the microseconds part is optional, so most calls
// can leave it out.
LocalTime localAt(int year, unsigned month, unsigned day, hours h, minutes m, seconds s, microseconds us = {}) {
    return local_days{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}} + h + m + s + us;
}

} // namespace

// The fraction is printed with three digits when it is whole milliseconds (120000us gives ".120")
// and with six otherwise (120005us gives ".120005"); a calendar-invalid date such as February 30
// parses to nullopt.
TEST(ReportRecords, theTestTimeIsLocalIsoWithMillisecondsOrMicroseconds) {
    EXPECT_EQ(formatLocalIso8601(localAt(2026, 3, 4, 5h, 6min, 7s, 120000us)), "2026-03-04T05:06:07.120");
    EXPECT_EQ(formatLocalIso8601(localAt(2026, 3, 4, 5h, 6min, 7s, 120005us)), "2026-03-04T05:06:07.120005");
    EXPECT_EQ(parseLocalIso8601("2026-03-04T05:06:07.120005"), localAt(2026, 3, 4, 5h, 6min, 7s, 120005us));
    EXPECT_EQ(parseLocalIso8601("2026-02-30T05:06:07.000"), std::nullopt);
}

// The date in the id is the local date passed in, so 23:59:59 on 31 December still yields
// 20261231; the alphabet leaves out I, O, 0 and 1, which leaves 24 letters and 8 digits.
TEST(ReportRecords, certificateIdsCarryTheLocalDateAndSixUnambiguousSymbols) {
    const std::regex shape("KLV-20261231-[ABCDEFGHJKLMNPQRSTUVWXYZ23456789]{6}");
    std::set<char> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = generateCertificateId(localAt(2026, 12, 31, 23h, 59min, 59s));
        ASSERT_TRUE(std::regex_match(id, shape)) << id;
        // The prefix "KLV-" (4), the date (8) and the dash (1) take 13 characters, so the six
        // random symbols start at offset 13.
        seen.insert(id.begin() + 13, id.end());
    }
    // 1200 draws from 32 symbols miss one only with a chance far below one in a billion.
    EXPECT_EQ(seen.size(), 32u);
}

// NaN and infinite values vanish whether they are object members or array elements, at any nesting
// level; null, finite numbers and strings stay in their places.
TEST(ReportRecords, theSanitiserDropsNonFiniteNumbersAtAnyDepth) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Json data{{"Battery SoH", nan},
                    {"cells", {1, nan, 2}},
                    {"deep", {{"a", {{"b", {-inf, {{"c", nan}, {"d", 0.5}}}}}}, {"kept", nullptr}}},
                    {"vin", "YV1"}};
    EXPECT_EQ(dumpCompact(sanitizeReportData(data)),
              R"({"cells":[1,2],"deep":{"a":{"b":[{"d":0.5}]},"kept":null},"vin":"YV1"})");
}

// A plain object is returned unchanged, and a "body" string is parsed and returned in place of the
// envelope. A "body" that is already an object is not unwrapped. A non-object at either level is a
// shape error, while text that does not parse is a format error.
TEST(ReportRecords, theAnswerDecoderUnwrapsABodyTextAndRefusesOtherShapes) {
    EXPECT_EQ(decodeApiResponse(R"({"download_url":"u"})"), (Json{{"download_url", "u"}}));
    EXPECT_EQ(decodeApiResponse(R"({"body":"{\"download_url\":\"u\"}","statusCode":200})"),
              (Json{{"download_url", "u"}}));
    EXPECT_EQ(decodeApiResponse(R"({"body":{"x":1}})"), (Json{{"body", {{"x", 1}}}}));
    EXPECT_THROW(decodeApiResponse("[1]"), UnexpectedApiResponse);
    EXPECT_THROW(decodeApiResponse(R"({"body":"[1]"})"), UnexpectedApiResponse);
    EXPECT_THROW(decodeApiResponse("<html>"), FormatError);
    // Catching UnexpectedApiResponse before FormatError makes the test fail if an unparseable body
    // is reported as a shape error, whatever the relation between the two exception types.
    try {
        decodeApiResponse(R"({"body":"not json"})");
        FAIL() << "no error";
    } catch (const UnexpectedApiResponse&) {
        FAIL() << "unreadable text taken for a shape error";
    } catch (const FormatError&) {}
}

TEST(ReportRecords, aPreparedReportReadsBackWhatItWrote) {
    PreparedReport report{.certificateId = "KLV-20260304-ABCDEF",
                          .testTime = localAt(2026, 3, 4, 5h, 6min, 7s, 1000us),
                          .ownerEmail = "tech@workshop.test",
                          .locale = "Norway",
                          .payload = Json{{"vin", "YV1"}}};
    const Json json = report.toJson();
    // Members come out in the order certificate_id, test_time, owner_email, locale, payload. The
    // log file path is absent while it is unset, and 1000us is written as ".001".
    EXPECT_EQ(dumpCompact(json), R"({"certificate_id":"KLV-20260304-ABCDEF","test_time":"2026-03-04T05:06:07.001",)"
                                 R"("owner_email":"tech@workshop.test","locale":"Norway","payload":{"vin":"YV1"}})");
    report.logFilePath = "/tmp/trace.log";
    const PreparedReport back = PreparedReport::fromJson(report.toJson());
    EXPECT_EQ(back.testTime, report.testTime);
    EXPECT_EQ(back.logFilePath, "/tmp/trace.log");
    EXPECT_EQ(back.payload, report.payload);

    // Each required member is in turn given the wrong type: payload gets a string, and every other
    // member gets the number 7.
    for (const char* member : {"certificate_id", "test_time", "owner_email", "locale", "payload"}) {
        SCOPED_TRACE(member);
        Json broken = json;
        broken[member] = member == std::string("payload") ? Json("text") : Json(7);
        EXPECT_THROW(PreparedReport::fromJson(broken), FormatError);
    }
}

// A download URL that is not a string, an unreadable time, a warning that is not text or a null
// certificate id each make the entry unusable.
TEST(ReportRecords, aResultComesOnlyFromACompleteHistoryEntry) {
    const Json entry{{"certificate_id", "KLV-20260304-ABCDEF"},
                     {"download_url", "https://r.test/1.pdf"},
                     {"test_time", "2026-03-04T05:06:07.001"},
                     {"warnings", {"w1"}}};
    const ReportResult result = ReportResult::fromJson(entry);
    EXPECT_EQ(result.downloadUrl, "https://r.test/1.pdf");
    EXPECT_EQ(result.warnings, std::vector<std::string>{"w1"});
    for (const auto& [member, value] : std::vector<std::pair<std::string, Json>>{
             {"download_url", 1}, {"test_time", "yesterday"}, {"warnings", {1}}, {"certificate_id", nullptr}}) {
        SCOPED_TRACE(member);
        Json broken = entry;
        broken[member] = value;
        EXPECT_THROW(ReportResult::fromJson(broken), FormatError);
    }
}
