#include "protocol/doip/doip_client.h"

#include "core/hex.h"

#include <bit>
#include <utility>

namespace kelvara {
namespace {

using std::chrono::microseconds;

/// The expected prefix of a positive answer, or none when the request is outside the read and
/// authentication scope.
std::optional<QByteArray> positivePrefix(const QByteArray& request) {
    const auto size = request.size();
    const int service = byteAt(request, 0);
    const int second = size > 1 ? byteAt(request, 1) : -1;
    if (service == 0x22 && size == 3) {
        return bytesOf({0x62, second, byteAt(request, 2)});
    }
    if (service == 0x10 && size == 2 && (second == 0x01 || second == 0x03)) {
        return bytesOf({0x50, second});
    }
    if (service == 0x29 && size >= 2 && (second == 0x01 || second == 0x03)) {
        return bytesOf({0x69, second});
    }
    if (service == 0x31 && size >= 4 && request.startsWith(bytesOf({0x31, 0x01, 0x02, 0x60}))) {
        return bytesOf({0x71, 0x01, 0x02, 0x60});
    }
    return std::nullopt;
}

/// Whether an acknowledgement's echo of the message it acknowledges, when it carries one, is the
/// start of `request`: the echo may be cut short, never longer or different.
bool echoesRequest(QByteArrayView acknowledgement, const QByteArray& request) {
    constexpr qsizetype kEchoOffset = 5; // source, target, code
    if (acknowledgement.size() <= kEchoOffset) {
        return true;
    }
    return request.startsWith(acknowledgement.sliced(kEchoOffset));
}

/// Built outside the coroutines, which write no braced initialisers.
DoipUdsResult udsResult(bool positive, QByteArray data, QByteArray fullResponse, std::optional<int> nrc,
                        int pendingCount) {
    return DoipUdsResult{positive, std::move(data), std::move(fullResponse), nrc, pendingCount};
}

} // namespace

QCoro::Task<DoipUdsResult> DoipClient::requestUds(int target, std::vector<int> request, bool redact,
                                                  std::optional<std::chrono::milliseconds> deadline) {
    QByteArray encoded;
    for (const int value : request) {
        if (value < 0 || value > 0xFF) {
            throw DoipException("Invalid diagnostic request bytes.");
        }
        encoded.append(static_cast<char>(value));
    }
    auto requestUdsTask = requestUds(target, std::move(encoded), redact, deadline);
    co_return co_await std::move(requestUdsTask);
}

QCoro::Task<DoipUdsResult> DoipClient::requestUds(int target, QByteArray request, bool redact,
                                                  std::optional<std::chrono::milliseconds> deadline) {
    if (request.isEmpty()) {
        throw DoipException("Invalid diagnostic request bytes.");
    }
    auto prefix = positivePrefix(request);
    if (!prefix) {
        throw DoipException("Diagnostic operation is outside the read/authentication scope.");
    }
    if (m_requestOutstanding) {
        throw DoipException("A diagnostic request is already outstanding.");
    }
    const bool transport = (m_socket && m_socketOpen) || m_channel;
    if (!transport || !m_routingActive || m_failure) {
        throw DoipException("Routing is not active.");
    }
    if (target < 1 || target > 0xFFFF) {
        throw DoipException("DID and target address must be 16-bit values.");
    }
    microseconds limit = std::chrono::duration_cast<microseconds>(m_options.responseTimeout);
    if (deadline) {
        if (deadline->count() <= 0) {
            throw DoipException("Timeouts must be positive.");
        }
        limit = std::min<microseconds>(limit, *deadline);
    }

    const QPointer<DoipClient> guard(this);
    const int service = byteAt(request, 0);
    m_requestOutstanding = true;
    m_redactTraffic = redact || service == 0x29 || service == 0x31;
    try {
        auto exchangeTask = exchange(static_cast<std::uint16_t>(target), std::move(request), std::move(*prefix), limit);
        auto result = co_await std::move(exchangeTask);
        if (guard) {
            logTrafficTally();
            m_requestOutstanding = false;
            m_redactTraffic = false;
        }
        co_return result;
    } catch (...) {
        if (!guard) {
            throw;
        }
        m_requestOutstanding = false;
        m_redactTraffic = false;
        // After a failed request nothing on this connection can be trusted: close it.
        const auto error = std::current_exception();
        if (error != m_failure) {
            fail(error);
        }
        throw;
    }
}

QCoro::Task<DoipUdsResult> DoipClient::exchange(std::uint16_t target, QByteArray request, QByteArray prefix,
                                                microseconds limit) {
    const microseconds started = monotonicNow();
    m_trafficTally.startRead(started);
    dropEverythingReceived();
    const auto tester = static_cast<std::uint16_t>(m_options.testerAddress);
    const int service = byteAt(request, 0);
    {
        QByteArray payload;
        payload.reserve(4 + request.size());
        appendU16(payload, tester);
        appendU16(payload, target);
        payload.append(request);
        send(DoipPayloadType::DiagnosticMessage, payload);
    }

    int pendingCount = 0;
    // The entity acknowledges a request before the target's answer can follow, so a message from
    // the target before this request's acknowledgement answers an earlier request.
    bool acknowledged = false;
    bool earlyAnswerLogged = false;
    for (;;) {
        auto nextFrameBeforeTask = nextFrameBefore(started, limit);
        const Frame frame = co_await std::move(nextFrameBeforeTask);
        const QByteArray& payload = frame.payload;
        switch (static_cast<DoipPayloadType>(frame.type)) {
        case DoipPayloadType::GenericNack:
            logReceived(frame);
            throw genericNack(payload);
        case DoipPayloadType::DiagnosticAck:
        case DoipPayloadType::DiagnosticNack: {
            // Addresses first, as for diagnostic messages: another ECU's acknowledgement is ignored
            // whatever its size; so is one whose echo of the message it acknowledges is not of
            // this request.
            if (payload.size() >= 4) {
                const std::uint16_t source = doipU16(payload, 0);
                if (doipU16(payload, 2) != tester || (source != target && source != m_routingGateway) ||
                    !echoesRequest(payload, request)) {
                    ignoreFrame(frame);
                    break;
                }
            }
            const bool receipt = frame.type == static_cast<std::uint16_t>(DoipPayloadType::DiagnosticAck) &&
                                 payload.size() >= 5 && byteAt(payload, 4) == 0;
            if (receipt && acknowledged) {
                // A repeated receipt tells nothing new; a flood of them is counted, not logged.
                ignoreFrame(frame);
                break;
            }
            logReceived(frame);
            if (payload.size() < 5) {
                throw DoipException("Truncated diagnostic acknowledgement.");
            }
            const int code = byteAt(payload, 4);
            if (receipt) {
                acknowledged = true;
                log("DoIP ACK is transport receipt only; awaiting UDS result.");
                break;
            }
            // A positive acknowledgement has only code 0; any other is not a refusal either.
            const bool positive = frame.type == static_cast<std::uint16_t>(DoipPayloadType::DiagnosticAck);
            throw DoipException((positive ? "Unexpected DoIP diagnostic ACK code=" : "DoIP diagnostic NACK code=") +
                                std::to_string(code) +
                                (m_redactTraffic ? std::string() : "; full=" + spacedHex(payload)));
        }
        case DoipPayloadType::DiagnosticMessage: {
            // Addresses first: another ECU's message is not this request's business, whatever its size.
            if (payload.size() >= 4 && (doipU16(payload, 0) != target || doipU16(payload, 2) != tester)) {
                ignoreFrame(frame);
                break;
            }
            if (payload.size() < 5) {
                logReceived(frame);
                throw DoipException("Truncated DoIP diagnostic message.");
            }
            if (!acknowledged) {
                if (!std::exchange(earlyAnswerLogged, true)) {
                    log("Dropped a diagnostic message from " + hex16(target) +
                        " that came before this request's acknowledgement: it answers an earlier request.");
                }
                ignoreFrame(frame);
                break;
            }
            const QByteArrayView response = QByteArrayView(payload).sliced(4);
            if (response.size() == 3 && byteAt(response, 0) == 0x7F && byteAt(response, 1) == service &&
                byteAt(response, 2) == 0x78) {
                ++pendingCount;
                // The target may say "pending" without end until the deadline: the 1st, 2nd, 4th,
                // 8th... are logged, so a flood of them adds a few lines.
                if (std::has_single_bit(static_cast<unsigned>(pendingCount))) {
                    logReceived(frame);
                    log("UDS response pending #" + std::to_string(pendingCount) + "; total deadline is unchanged.");
                }
                break;
            }
            logReceived(frame);
            if (byteAt(response, 0) != 0x7F) {
                if (response.startsWith(prefix)) {
                    co_return udsResult(true, response.sliced(prefix.size()).toByteArray(), response.toByteArray(),
                                        std::nullopt, pendingCount);
                }
                throw DoipException(m_redactTraffic
                                        ? std::string("Unexpected SID or identifier in authentication response.")
                                        : "Unexpected SID/DID in diagnostic response: " + spacedHex(response) + ".");
            }
            if (response.size() == 3 && byteAt(response, 1) == service) {
                co_return udsResult(false, QByteArray(), response.toByteArray(), byteAt(response, 2), pendingCount);
            }
            throw DoipException(m_redactTraffic ? std::string("Unexpected UDS negative response to authentication.")
                                                : "Unexpected UDS negative response: " + spacedHex(response));
        }
        default:
            ignoreFrame(frame);
            break;
        }
    }
}

QCoro::Task<DoipReadResult> DoipClient::readDid(int target, int did,
                                                std::optional<std::chrono::milliseconds> deadline) {
    if (did < 0 || did > 0xFFFF) {
        throw DoipException("DID and target address must be 16-bit values.");
    }
    QByteArray request;
    request.append('\x22');
    appendU16(request, static_cast<std::uint16_t>(did));
    auto requestUdsTask = requestUds(target, std::move(request), false, deadline);
    const DoipUdsResult result = co_await std::move(requestUdsTask);
    co_return DoipReadResult::from(target, did, result);
}

} // namespace kelvara
