#include "cloud/aws/service_clock.h"

#include <QDateTime>
#include <QLocale>
#include <QString>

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
    const auto skew = *serviceTime > signingTime ? *serviceTime - signingTime : signingTime - *serviceTime;
    if (skew <= kClockSkewTolerance) {
        return std::nullopt;
    }
    return serviceTime;
}

} // namespace

std::optional<UtcTime> answerDate(const HttpResponse& answer) {
    const auto header = answer.header("date");
    if (!header) {
        return std::nullopt;
    }
    const QString text = QString::fromStdString(*header);
    // The HTTP form, which the services send; Qt's RFC 2822 reader knows no "GMT", only "+0000".
    QDateTime date = QLocale::c().toDateTime(text, "ddd, dd MMM yyyy hh:mm:ss 'GMT'");
    if (date.isValid()) {
        date.setTimeSpec(Qt::UTC);
    } else {
        date = QDateTime::fromString(text, Qt::RFC2822Date);
    }
    if (!date.isValid()) {
        return std::nullopt;
    }
    return UtcTime(std::chrono::milliseconds(date.toMSecsSinceEpoch()));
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
    clock->correctTo(*serviceTime);
    auto againTask = http->send(sign(clock->now()));
    co_return co_await std::move(againTask);
}

} // namespace kelvara
