/*
 * Converts between UTC and this computer's local wall-clock time, makes certificate ids, and turns
 * report data, service answers, prepared reports and history entries into checked JSON. A
 * LocalTime is a time point whose fields read as the local wall clock, so the core UTC formatting
 * and parsing serve it once reinterpreted. Malformed input fails with FormatError or
 * UnexpectedApiResponse, each with reason reportFailed.
 */
#include "cloud/report_records.h"

#include "platform/crypto.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace kelvara {
namespace {

constexpr std::string_view kCertificateAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
static_assert(kCertificateAlphabet.size() == 32, "a byte maps uniformly onto 32 symbols");

bool isNonFiniteNumber(const Json& value) {
    return value.is_number_float() && !std::isfinite(value.get<double>());
}

/// The same instant written as if it were UTC, so that the UTC formatting and parsing of core
/// serve local wall-clock fields too.
UtcTime asUtcFields(LocalTime time) {
    return UtcTime{time.time_since_epoch()};
}

bool hasZone(std::string_view text) {
    // A zone follows the seconds: "Z", or a sign after the date's own hyphens.
    return text.ends_with('Z') || text.ends_with('z') ||
           (text.size() > 19 && text.find_first_of("+-", 19) != std::string_view::npos);
}

std::vector<std::string> warningList(const Json& entry) {
    std::vector<std::string> warnings;
    const Json* list = optionalArray(entry, "warnings");
    if (list == nullptr) {
        return warnings;
    }
    for (const Json& warning : *list) {
        if (!warning.is_string()) {
            throw FormatError("A report warning is not a text.", ErrorReason::reportFailed);
        }
        warnings.push_back(warning.get<std::string>());
    }
    return warnings;
}

} // namespace

LocalTime toLocalTime(UtcTime time) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
    const std::time_t instant = static_cast<std::time_t>(seconds.time_since_epoch().count());
    std::tm local{};
    // tm_gmtoff is the offset in force at that instant, daylight saving included. With +3600,
    // 12:00 UTC becomes a time point whose fields read 13:00, with the sub-second part kept.
    localtime_r(&instant, &local);
    return LocalTime{time.time_since_epoch() + std::chrono::seconds(local.tm_gmtoff)};
}

std::string formatLocalIso8601(LocalTime time) {
    std::string text = formatIso8601(asUtcFields(time));
    text.pop_back(); // the "Z" of the UTC form
    return text;
}

std::optional<LocalTime> parseLocalIso8601(std::string_view text) {
    const auto parsed = parseIso8601(text);
    if (!parsed) {
        return std::nullopt;
    }
    // A text with a zone names an instant, which is converted to this computer's offset; one
    // without a zone is taken as local fields exactly as written.
    if (hasZone(text)) {
        return toLocalTime(*parsed);
    }
    return LocalTime{parsed->time_since_epoch()};
}

std::string generateCertificateId(LocalTime testTime) {
    // The date comes from the local fields, so the id carries the local test day rather than the
    // UTC one.
    const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(testTime)};
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "KLV-%04d%02u%02u-", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    std::string id = prefix;
    for (const char byte : secureRandomBytes(6)) {
        // Six symbols from 32 give 32^6 = 1,073,741,824 ids per day; since 256 is a multiple of
        // 32, each byte's remainder picks every symbol equally often.
        id += kCertificateAlphabet[static_cast<unsigned char>(byte) % kCertificateAlphabet.size()];
    }
    return id;
}

Json sanitizeReportData(const Json& data) {
    if (data.is_object()) {
        Json clean = Json::object();
        for (const auto& [key, value] : data.items()) {
            // JSON text cannot hold NaN or infinities, so such members are dropped rather than
            // nulled; in arrays, the later elements shift down.
            if (!isNonFiniteNumber(value)) {
                clean[key] = sanitizeReportData(value);
            }
        }
        return clean;
    }
    if (data.is_array()) {
        Json clean = Json::array();
        for (const Json& value : data) {
            if (!isNonFiniteNumber(value)) {
                clean.push_back(sanitizeReportData(value));
            }
        }
        return clean;
    }
    // Scalars pass through unchanged, including a non-finite number at the top level: only members
    // and elements are ever removed.
    return data;
}

Json decodeApiResponse(std::string_view text) {
    Json answer = parseJson(text, "report service answer");
    if (!answer.is_object()) {
        throw UnexpectedApiResponse("The report service answer is not a JSON object.", ErrorReason::reportFailed);
    }
    const auto body = answer.find("body");
    // When the body member is the text {"x":1}, the result is the object {"x":1} and all other
    // outer members are dropped; without a text body, the whole answer is returned.
    if (body == answer.end() || !body->is_string()) {
        return answer;
    }
    Json inner = parseJson(body->get<std::string>(), "report service answer body");
    if (!inner.is_object()) {
        throw UnexpectedApiResponse("The report service answer body is not a JSON object.", ErrorReason::reportFailed);
    }
    return inner;
}

Json PreparedReport::toJson() const {
    Json json = Json::object();
    json["certificate_id"] = certificateId;
    json["test_time"] = testTimeText();
    json["owner_email"] = ownerEmail;
    json["locale"] = locale;
    json["payload"] = payload;
    // Omitted when absent, which fromJson reads back as none through optionalString.
    if (logFilePath) {
        json["log_file_path"] = *logFilePath;
    }
    return json;
}

PreparedReport PreparedReport::fromJson(const Json& json) {
    if (!json.is_object()) {
        throw FormatError("A prepared report is not a JSON object.", ErrorReason::reportFailed);
    }
    PreparedReport report;
    report.certificateId = requireString(json, "certificate_id");
    // A test_time with a zone is converted to this computer's local time on reading.
    const auto testTime = parseLocalIso8601(requireString(json, "test_time"));
    if (!testTime) {
        throw FormatError("The prepared report's test_time is not a date-time.", ErrorReason::reportFailed);
    }
    report.testTime = *testTime;
    report.ownerEmail = requireString(json, "owner_email");
    report.locale = requireString(json, "locale");
    report.payload = requireObject(json, "payload");
    report.logFilePath = optionalString(json, "log_file_path");
    return report;
}

ReportResult ReportResult::fromJson(const Json& entry) {
    if (!entry.is_object()) {
        throw FormatError("A report history entry is not a JSON object.", ErrorReason::reportFailed);
    }
    // test_time is only checked, not stored here, yet an entry with a bad time is still refused.
    if (!parseLocalIso8601(requireString(entry, "test_time"))) {
        throw FormatError("The report history entry's test_time is not a date-time.", ErrorReason::reportFailed);
    }
    ReportResult result;
    result.downloadUrl = requireString(entry, "download_url");
    result.certificateId = requireString(entry, "certificate_id");
    // Absent warnings give an empty list, while a single non-text warning fails the whole entry.
    result.warnings = warningList(entry);
    return result;
}

ReportSubmissionException::ReportSubmissionException(std::string message, bool outcomeUnknown, ErrorReason reason)
    : Error(ErrorKind::reportSubmission, message, reason), m_message(std::move(message)),
      m_outcomeUnknown(outcomeUnknown) {}

} // namespace kelvara
