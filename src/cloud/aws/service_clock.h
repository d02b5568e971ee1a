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
    /// From now on reads `serviceTime` for the present moment, moving with this computer's clock;
    /// a time further than kMaxClockOffset from it is refused (`boundedClockOffset`) and learns nothing.
    void correctTo(UtcTime serviceTime);

private:
    Clock& m_clock;
    std::chrono::microseconds m_offset{0};
};

/// The furthest a service's time may be from this computer's clock and still be learned. A clock
/// set to the wrong zone, or to local time where UTC is expected, is off by at most 14 hours; a
/// whole day covers every such mistake and a forgotten daylight-saving change. Further off, the
/// computer's clock is plainly wrong (reset to a default date) or the answer is not a real
/// service's, and signing or judging tokens on that time would fail or mislead every later call.
inline constexpr std::chrono::hours kMaxClockOffset{24};

/// `offset` (service time less this computer's) when it is within kMaxClockOffset either way;
/// further, a StateError that asks the user to set this computer's clock.
std::chrono::microseconds boundedClockOffset(std::chrono::microseconds offset);

/// A refusal whose Date is no further than this from the signing time is not about the clock:
/// every service allows at least five minutes.
inline constexpr std::chrono::minutes kClockSkewTolerance{4};

/// The instant an answer's Date header gives (the HTTP date form, "Thu, 17 Dec 2026 19:05:42 GMT",
/// read as UTC whatever this computer's time zone); none without one that reads.
std::optional<UtcTime> answerDate(const HttpResponse& answer);

/// The error type of a refused answer ("RequestTimeTooSkewed", "InvalidSignatureException"), as
/// the service's protocol writes it.
using AnswerErrorType = std::function<std::string(const HttpResponse& answer)>;

/// A request signed for a moment of service time.
using SignedRequestAt = std::function<HttpRequest(UtcTime signingTime)>;

/// Sends the request that `sign` makes for `clock`'s present moment. When the service refuses it
/// for its time (one of the clock-skew error types the published SDKs know) and its Date header is
/// further than kClockSkewTolerance from the signing time, `clock` is corrected to that Date and
/// the request is signed and sent once more; a Date further than kMaxClockOffset from this
/// computer's clock is the StateError of `boundedClockOffset` instead. The answer of the last send is returned,
/// whatever its status.
[[nodiscard]] QCoro::Task<HttpResponse> sendCorrectingClockSkew(std::shared_ptr<HttpClient> http,
                                                                std::shared_ptr<ServiceClock> clock,
                                                                SignedRequestAt sign, AnswerErrorType errorType);

} // namespace kelvara
