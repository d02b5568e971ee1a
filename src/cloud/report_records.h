#pragma once

#include "core/error.h"
#include "core/json.h"
#include "core/utc_time.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara {

/// A wall-clock time of this computer, without zone, as reports and their certificates show it.
using LocalTime = std::chrono::local_time<std::chrono::microseconds>;

/// The local time of this computer's zone at `time`.
LocalTime toLocalTime(UtcTime time);

/// "YYYY-MM-DDTHH:MM:SS.mmm", three more digits when the sub-millisecond part is not zero.
std::string formatLocalIso8601(LocalTime time);

/// A text without zone is read as local time; one with a zone is converted to local time.
std::optional<LocalTime> parseLocalIso8601(std::string_view text);

/// "KLV-YYYYMMDD-" and six random symbols of an alphabet without I, O, 0 and 1.
std::string generateCertificateId(LocalTime testTime);

/// A deep copy without the numbers that JSON cannot carry (NaN, infinities): object members and
/// list elements holding one are dropped.
Json sanitizeReportData(const Json& data);

/// JSON of the report API that is not of the answer's shape.
class UnexpectedApiResponse : public FormatError {
public:
    using FormatError::FormatError;
};

/// The answer of the report API as an object: the outer object, or the object in its "body"
/// text. FormatError for text that is not JSON; UnexpectedApiResponse for JSON of another shape.
Json decodeApiResponse(std::string_view text);

/// A report saved on this computer before it is sent; its certificate id is reused by every
/// retry, so the server never creates a second report for one test.
struct PreparedReport {
    std::string certificateId;
    LocalTime testTime{};
    std::string ownerEmail;
    /// Chooses the market's routes for every submission of this report.
    std::string locale;
    Json payload = Json::object();
    std::optional<std::string> logFilePath{};

    std::string testTimeText() const { return formatLocalIso8601(testTime); }

    /// "certificate_id", "test_time", "owner_email", "locale", "payload", "log_file_path" (only
    /// when there is one).
    Json toJson() const;
    static PreparedReport fromJson(const Json& json);
};

/// A report the server confirmed.
struct ReportResult {
    std::string downloadUrl;
    std::string certificateId;
    std::vector<std::string> warnings{};

    /// From a history entry; FormatError when it is not one.
    static ReportResult fromJson(const Json& entry);
};

/// A report failure shown to the user. `outcomeUnknown` says that the server may have created the
/// report anyway, so the user must check before the same report is sent again.
class ReportSubmissionException : public Error {
public:
    /// `reason` is `requestUnconfirmed` when the request itself went unanswered (time-out, broken
    /// connection, a created report this computer could not keep).
    ReportSubmissionException(std::string message, bool outcomeUnknown, ErrorReason reason = ErrorReason::none);
    const std::string& message() const { return m_message; }
    bool outcomeUnknown() const { return m_outcomeUnknown; }

private:
    std::string m_message;
    bool m_outcomeUnknown;
};

} // namespace kelvara
