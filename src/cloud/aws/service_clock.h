#pragma once

#include "core/clock.h"
#include "core/utc_time.h"
#include "platform/http/http_client.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kelvara {

/// The cloud services' time as this computer knows it: its own clock plus the offset that the
/// last clock-skew refusal showed. The identity client owns one and hands it out with every
/// session, so the signatures made with the session's credentials and the checks of token and
/// credential expiry read the same corrected time. Used on the GUI thread only.
class ServiceClock {
public:
    explicit ServiceClock(Clock& clock) : m_clock(clock) {}

    UtcTime now() const { return m_clock.utcNow() + m_offset; }
    /// Service time less this computer's time (0 until a refusal told otherwise).
    std::chrono::microseconds offset() const { return m_offset; }
    /// From now on reads `serviceTime` for the present moment, moving with this computer's clock.
    void correctTo(UtcTime serviceTime) { m_offset = serviceTime - m_clock.utcNow(); }

private:
    Clock& m_clock;
    std::chrono::microseconds m_offset{0};
};

/// A refusal whose Date is no further than this from the signing time is not about the clock:
/// every service allows at least five minutes.
inline constexpr std::chrono::minutes kClockSkewTolerance{4};

/// The instant an answer's Date header gives (an HTTP date, "Thu, 17 Dec 2026 19:05:42 GMT");
/// none without one that reads.
std::optional<UtcTime> answerDate(const HttpResponse& answer);

/// The error type of a refused answer ("RequestTimeTooSkewed", "InvalidSignatureException"), as
/// the service's protocol writes it.
using AnswerErrorType = std::function<std::string(const HttpResponse& answer)>;

/// A request signed for a moment of service time.
using SignedRequestAt = std::function<HttpRequest(UtcTime signingTime)>;

/// Sends the request that `sign` makes for `clock`'s present moment. When the service refuses it
/// for its time (one of the clock-skew error types the published SDKs know) and its Date header is
/// further than kClockSkewTolerance from the signing time, `clock` is corrected to that Date and
/// the request is signed and sent once more. The answer of the last send is returned, whatever
/// its status.
[[nodiscard]] QCoro::Task<HttpResponse> sendCorrectingClockSkew(std::shared_ptr<HttpClient> http,
                                                                std::shared_ptr<ServiceClock> clock,
                                                                SignedRequestAt sign, AnswerErrorType errorType);

} // namespace kelvara
