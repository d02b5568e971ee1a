/*
 * Keeps request signing in step with the services' time. sendCorrectingClockSkew signs and sends
 * once, then asks skewShownBy whether a refusal is about the signing time. If it is, the shared
 * ServiceClock is moved to the answer's Date, and the request is signed and sent one more time.
 * httpDate reads the Date only in its one fixed form. boundedClockOffset refuses a correction
 * beyond a day, with a message for the user, instead of learning it.
 */
#include "cloud/aws/service_clock.h"

#include "core/error.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace kelvara {
namespace {

// The error types that AWS services give a request refused for its signing time.
constexpr std::array<std::string_view, 6> kClockSkewErrorTypes{"RequestTimeTooSkewed",  "RequestExpired",
                                                               "RequestInTheFuture",    "InvalidSignatureException",
                                                               "SignatureDoesNotMatch", "AuthFailure"};

/// The service time that a refusal of a request signed at `signingTime` shows, when the refusal is
/// about the clock.
std::optional<UtcTime> skewShownBy(const HttpResponse& answer, UtcTime signingTime, const AnswerErrorType& errorType) {
    // Only these statuses can carry a clock-skew refusal; any other answer goes back to the caller
    // untouched.
    if (answer.status != 400 && answer.status != 401 && answer.status != 403) {
        return std::nullopt;
    }
    const std::string type = errorType(answer);
    if (std::find(kClockSkewErrorTypes.begin(), kClockSkewErrorTypes.end(), type) == kClockSkewErrorTypes.end()) {
        return std::nullopt;
    }
    const auto serviceTime = answerDate(answer);
    if (!serviceTime) {
        return std::nullopt;
    }
    // This is the absolute difference, kept positive either way. Signed at 12:00:00 with a Date of
    // 12:10:00, the skew is ten minutes, above the tolerance, so 12:10:00 is returned. A Date of
    // 12:03:00 returns none.
    const auto skew = *serviceTime > signingTime ? *serviceTime - signingTime : signingTime - *serviceTime;
    if (skew <= kClockSkewTolerance) {
        return std::nullopt;
    }
    return serviceTime;
}

/// The decimal number of `text`, all digits; none otherwise.
std::optional<int> digitsValue(std::string_view text) {
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        // This is only called with two or four characters, so the int cannot overflow.
        value = value * 10 + (c - '0');
    }
    return value;
}

/// The HTTP date form the services send, "Sun, 06 Nov 1994 08:49:37 GMT", as the UTC instant it
/// names; none for anything else or a date that does not exist.
std::optional<UtcTime> httpDate(std::string_view text) {
    constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // These are fixed positions in the 29-character form: the day at 5, the month at 8, the year
    // at 12 and the time from 17 to 24. The weekday name is not checked.
    if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
        text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
        return std::nullopt;
    }
    const auto month = std::find(kMonths.begin(), kMonths.end(), text.substr(8, 3));
    const auto day = digitsValue(text.substr(5, 2));
    const auto year = digitsValue(text.substr(12, 4));
    const auto hours = digitsValue(text.substr(17, 2));
    const auto minutes = digitsValue(text.substr(20, 2));
    const auto seconds = digitsValue(text.substr(23, 2));
    if (month == kMonths.end() || !day || !year || !hours || !minutes || !seconds || *hours > 23 || *minutes > 59 ||
        *seconds > 60) {
        return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year(*year),
                                           std::chrono::month(static_cast<unsigned>(month - kMonths.begin() + 1)),
                                           std::chrono::day(static_cast<unsigned>(*day))};
    // ok() refuses days the month lacks, such as 30 Feb, or 29 Feb in a common year.
    if (!date.ok()) {
        return std::nullopt;
    }
    // A leap second reads as the last second of its minute.
    return UtcTime(std::chrono::sys_days(date)) + std::chrono::hours(*hours) + std::chrono::minutes(*minutes) +
           std::chrono::seconds(std::min(*seconds, 59));
}

std::string hoursText(std::chrono::microseconds offset) {
    // The absolute value is truncated to whole hours, so 30 hours 40 minutes either way reads
    // "30".
    const auto hours = std::chrono::duration_cast<std::chrono::hours>(offset < offset.zero() ? -offset : offset);
    return std::to_string(hours.count());
}

} // namespace

std::chrono::microseconds boundedClockOffset(std::chrono::microseconds offset) {
    // Exactly 24 hours either way is still accepted. A positive offset means the service is ahead
    // and this computer is behind, so +30 hours reads "30 hours behind".
    if (offset > kMaxClockOffset || offset < -kMaxClockOffset) {
        throw StateError("This computer's clock is " + hoursText(offset) + " hours " +
                         (offset > offset.zero() ? "behind" : "ahead of") +
                         " the cloud service's time. Set this computer's clock to the correct date, time and time "
                         "zone, then try again.");
    }
    return offset;
}

void ServiceClock::correctTo(UtcTime serviceTime) {
    // The offset is taken against the raw computer clock, so it replaces the previous correction
    // rather than adding to it. If boundedClockOffset throws, m_offset keeps its old value.
    m_offset = boundedClockOffset(serviceTime - m_clock.utcNow());
}

std::optional<UtcTime> answerDate(const HttpResponse& answer) {
    const auto header = answer.header("date");
    if (!header) {
        return std::nullopt;
    }
    return httpDate(*header);
}

QCoro::Task<HttpResponse> sendCorrectingClockSkew(std::shared_ptr<HttpClient> http, std::shared_ptr<ServiceClock> clock,
                                                  SignedRequestAt sign, AnswerErrorType errorType) {
    const UtcTime signingTime = clock->now();
    auto firstTask = http->send(sign(signingTime));
    HttpResponse answer = co_await std::move(firstTask);
    const auto serviceTime = skewShownBy(answer, signingTime, errorType);
    if (!serviceTime) {
        co_return answer;
    }
    // This may throw the StateError of boundedClockOffset, in which case the refused answer is not
    // returned.
    clock->correctTo(*serviceTime);
    auto againTask = http->send(sign(clock->now()));
    // There is only one resend; a second refusal, even one about the clock, is returned as it is.
    co_return co_await std::move(againTask);
}

} // namespace kelvara
