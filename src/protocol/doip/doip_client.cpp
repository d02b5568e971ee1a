#include "protocol/doip/doip_client.h"

#include "core/deferred.h"
#include "core/hex.h"
#include "core/text.h"
#include "core/utc_time.h"
#include "platform/ipv4_text.h"
#include "platform/local_ipv4.h"
#include "protocol/doip/vehicle_socket.h"

#include <QHostAddress>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>

namespace kelvara {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

/// What the frames not yet taken may hold together, each counted with its header so that empty
/// frames count too: four frames of the largest size. Bytes, not a number of frames, because a
/// read takes whatever one segment carried, however many frames that is.
constexpr qsizetype kMaxQueuedBytes = 4 * (kDoipHeaderSize + static_cast<qsizetype>(kMaxDoipPayload));
/// The generic NACK code of a header whose version pattern the gateway does not accept.
constexpr std::uint8_t kIncorrectPatternFormat = 0x00;
/// What the direct socket reads ahead of the client, and what the client takes from it at a time.
/// A TLS socket without a bound decrypts whatever the peer sends into buffers that grow with it,
/// and clearing megabytes of them at the close held a flooded read's end past its deadline.
constexpr qint64 kSocketReadSlice = 64 * 1024;
/// Bytes of a frame whose spaced hex always fits a line the sink keeps: three quarters of it, the
/// rest left for the line's own words.
constexpr qsizetype kBytesShownWhole = static_cast<qsizetype>(kLoggedLineBytes / 4);

/// A frame's bytes for a traffic line, whole: the sink redacts the line and only then cuts it
/// (`kLoggedLineBytes`), so a large frame costs one long line, not a flooded log. Bytes that may
/// not fit name their size first, where that cut leaves it.
std::string loggedHex(QByteArrayView bytes) {
    if (bytes.size() <= kBytesShownWhole) {
        return spacedHex(bytes);
    }
    return "(" + std::to_string(bytes.size()) + " bytes) " + spacedHex(bytes);
}

/// The logical address of the sender where the frame names one (diagnostic messages and their
/// acknowledgements), for the counts of ignored frames.
std::optional<std::uint16_t> frameSource(std::uint16_t type, QByteArrayView payload) {
    const bool addressed = type == static_cast<std::uint16_t>(DoipPayloadType::DiagnosticMessage) ||
                           type == static_cast<std::uint16_t>(DoipPayloadType::DiagnosticAck) ||
                           type == static_cast<std::uint16_t>(DoipPayloadType::DiagnosticNack);
    if (!addressed || payload.size() < 2) {
        return std::nullopt;
    }
    return doipU16(payload, 0);
}

microseconds toMicroseconds(DoipSeconds value) {
    return std::chrono::duration_cast<microseconds>(value);
}

milliseconds toMilliseconds(DoipSeconds value) {
    return std::chrono::ceil<milliseconds>(value);
}

/// The failure of an exchange whose deadline `limit` ran out, however much of it a single wait had.
TimeoutError deadlineExpired(microseconds limit) {
    return TimeoutError(limit, "DoIP total response deadline expired.", ErrorReason::vehicleLink);
}

std::string timestamped(std::string_view text) {
    std::string line = formatIso8601(utcNow());
    line.reserve(line.size() + 1 + text.size());
    line += ' ';
    line += text;
    return line;
}

std::string typeText(std::uint16_t type) {
    return hex16(type);
}

UtcTime toUtcTime(const QDateTime& time) {
    return UtcTime{microseconds{time.toMSecsSinceEpoch() * 1000}};
}

TlsPeerCertificate peerView(const QSslCertificate& certificate) {
    return TlsPeerCertificate{certificate.toDer(), toUtcTime(certificate.effectiveDate()),
                              toUtcTime(certificate.expiryDate())};
}

std::string routingDenialText(std::uint8_t code) {
    switch (code) {
    case 0x00:
        return "unknown tester";
    case 0x01:
        return "no free sockets";
    case 0x02:
        return "tester/socket mismatch";
    case 0x03:
        return "tester active elsewhere";
    case 0x04:
        return "authentication required";
    case 0x05:
        return "confirmation rejected";
    case 0x06:
        return "activation type unsupported";
    case 0x07:
        return "TLS required";
    case 0x11:
        return "confirmation required; routing not active";
    default:
        // The standard keeps the codes between its named refusals for itself.
        return code >= 0x08 && code <= 0x0F ? "reserved code" : "OEM response";
    }
}

std::string endpointText(const QHostAddress& address, quint16 port) {
    return address.toString().toStdString() + ":" + std::to_string(port);
}

bool isConnected(const QTcpSocket& socket) {
    return socket.state() == QAbstractSocket::ConnectedState;
}

bool isEncrypted(const QTcpSocket& socket) {
    return static_cast<const QSslSocket&>(socket).isEncrypted();
}

} // namespace

/// The one-shot wake-up of the single task that waits on the client: `_receive`, `_fail`, the
/// socket's connect and handshake signals and the wait timer complete it.
struct DoipClient::WakeAwaiter {
    DoipClient* client{nullptr};
    microseconds limit{0};
    std::coroutine_handle<> handle{};
    microseconds due{0};
    Wake result{Wake::signalled};

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiting) {
        handle = waiting;
        due = monotonicNow() + limit;
        client->m_waiter = this;
        client->armWaitTimer(due);
    }
    Wake await_resume() const noexcept { return result; }
};

void DoipClient::armWaitTimer(microseconds due) {
    // A timer that fires no later than `due` may stay: an early one re-arms itself. So the waits
    // of one request, and of requests in a row, rarely touch the timer at all.
    if (m_waitTimer.isActive() && m_timerDue <= due) {
        return;
    }
    const microseconds left = std::max(due - monotonicNow(), microseconds{0});
    const auto delay = std::chrono::ceil<milliseconds>(left);
    m_waitTimer.start(delay);
    m_timerDue = monotonicNow() + delay;
}

void DoipClient::onWaitTimer() {
    if (!m_waiter) {
        return;
    }
    if (monotonicNow() < m_waiter->due) {
        armWaitTimer(m_waiter->due);
        return;
    }
    wakeWaiter(Wake::timedOut);
}

DoipClient::DoipClient(DoipConnectionOptions options, LogSink log, QObject* parent)
    : QObject(parent), m_options(std::move(options)), m_log(std::move(log)) {
    m_waitTimer.setSingleShot(true);
    m_waitTimer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&m_waitTimer, &QTimer::timeout, this, [this] { onWaitTimer(); });
}

DoipClient::~DoipClient() {
    // A task still waiting resumes on the next turn of the loop, finds the client gone and raises.
    if (auto* waiter = std::exchange(m_waiter, nullptr)) {
        const auto handle = waiter->handle;
        detail::postToEventLoop([handle] { handle.resume(); });
    }
    releaseTransport();
}

bool DoipClient::isActive() const {
    const bool transport = (m_socket && m_socketOpen) || m_channel;
    return transport && m_routingActive && !m_failure;
}

void DoipClient::checkSource(const std::string& source) {
    if (trimmed(source).empty()) {
        return;
    }
    const auto address = parseIPv4(source);
    if (!address) {
        throw DoipException("Source must be an assigned IPv4 address, not " + source + ".", ErrorReason::adapterSetup);
    }
    if (isAssignedIPv4(*address)) {
        return;
    }
    throw DoipException("Source IP " + source +
                            " is not assigned to this computer. Configure the vehicle Ethernet interface first, or "
                            "choose an active address.",
                        ErrorReason::adapterSetup);
}

void DoipClient::log(std::string_view text) const {
    if (m_log) {
        m_log(timestamped(text));
    }
}

QCoro::Task<> DoipClient::connect() {
    if (m_connecting || m_socket || m_channel) {
        throw DoipException("Client already connected or connecting.");
    }
    validateDoipOptions(m_options);
    m_connecting = true;
    m_cancelled = false;
    m_failure = nullptr;
    m_receiveBuffer.clear();
    m_receiveOffset = 0;
    m_frames.clear();
    m_queuedBytes = 0;
    m_binding.reset();
    m_peerCertificate.reset();
    m_routingGateway.reset();
    m_phase = DoipStartupPhase::validation;
    auto runConnectTask = runConnect();
    co_await std::move(runConnectTask);
}

QCoro::Task<> DoipClient::runConnect() {
    const QPointer<DoipClient> guard(this);
    try {
        auto openTransportTask = openTransport(guard);
        co_await std::move(openTransportTask);
        auto activateRoutingTask = activateRouting();
        co_await std::move(activateRoutingTask);
    } catch (...) {
        if (!guard) {
            throw;
        }
        const auto error = std::current_exception();
        if (error != m_failure) {
            fail(error);
        }
        m_connecting = false;
        throw;
    }
    m_connecting = false;
}

void DoipClient::throwIfCancelledDuringConnect(const QPointer<DoipClient>& guard) {
    if (!guard) {
        throw DoipException("Client closed.");
    }
    if (guard->m_cancelled) {
        throw DoipException("Connection cancelled.");
    }
}

QCoro::Task<> DoipClient::openTransport(QPointer<DoipClient> guard) {
    checkSource(m_options.sourceIp);
    if (m_options.vehicleTlsPolicy) {
        if (!m_options.useTls) {
            throw DoipException("Vehicle certificate policy requires TLS.", ErrorReason::secureConnection);
        }
        const auto policy = m_options.vehicleTlsPolicy;
        auto bindTask = policy->bind(m_options.vehicleIp, m_options.sourceIp);
        auto binding = co_await std::move(bindTask);
        throwIfCancelledDuringConnect(guard);
        m_binding = std::move(binding);
    }
    throwIfCancelledDuringConnect(guard);
    log("TCP connect source=" + m_options.sourceIp + " target=" + m_options.vehicleIp + ":" +
        std::to_string(m_options.tcpPort) + "; TLS=" + (m_options.useTls ? "true" : "false"));
    m_phase = DoipStartupPhase::tcp;

    const bool workerPath = m_options.useTls && m_binding && m_options.allowWorkerTls &&
                            isLinkLocalIpv4(m_options.vehicleIp);
    if (!workerPath) {
        auto openDirectTask = openDirect(guard);
        co_await std::move(openDirectTask);
        co_return;
    }
    m_phase = DoipStartupPhase::tls;
    if (!m_options.tlsChannelFactory) {
        throw TlsHandshakeError(
            "The bundled vehicle TLS transport is missing. Reinstall the complete Kelvara app folder.");
    }
    auto channel = m_options.tlsChannelFactory();
    m_channel = channel;
    LogSink channelLog = [sink = m_log](const std::string& text) {
        if (sink) {
            sink(timestamped(text));
        }
    };
    try {
        auto connectTask = channel->connect(m_binding, m_options.vehicleIp, m_options.tcpPort, m_options.sourceIp,
                                            toMilliseconds(m_options.connectTimeout), std::move(channelLog));
        co_await std::move(connectTask);
    } catch (...) {
        throwIfCancelledDuringConnect(guard);
        throw;
    }
    throwIfCancelledDuringConnect(guard);
    if (m_channel != channel) {
        throw DoipException("TCP connection is not active.");
    }
    DoipByteStreamHandlers handlers;
    handlers.onData = [this](QByteArray chunk) { receive(std::move(chunk)); };
    handlers.onError = [this](std::exception_ptr error) { fail(std::move(error)); };
    handlers.onEnd = [this] { fail(std::make_exception_ptr(DoipException("Vehicle closed TCP connection."))); };
    channel->listen(std::move(handlers));
}

QCoro::Task<> DoipClient::awaitSocketStep(QPointer<DoipClient> guard, QTcpSocket* socket,
                                          bool (*reached)(const QTcpSocket& socket), microseconds limit,
                                          const char* timeoutText, ErrorReason timeoutReason) {
    const microseconds started = monotonicNow();
    // The socket is only looked at while it is still this client's: a close deletes it.
    while (m_socket == socket && !reached(*socket)) {
        const microseconds left = limit - (monotonicNow() - started);
        if (left < microseconds(1)) {
            throw TimeoutError(limit, timeoutText, timeoutReason);
        }
        auto wakeAwaiter = waitForWake(left);
        const Wake wake = co_await wakeAwaiter;
        throwIfCancelledDuringConnect(guard);
        if (m_failure) {
            std::rethrow_exception(m_failure);
        }
        if (wake == Wake::timedOut) {
            throw TimeoutError(limit, timeoutText, timeoutReason);
        }
    }
    if (m_socket != socket) {
        throw DoipException("TCP connection is not active.");
    }
}

QCoro::Task<> DoipClient::openDirect(QPointer<DoipClient> guard) {
    QTcpSocket* socket = m_options.useTls ? new QSslSocket : new QTcpSocket;
    if (m_options.useTls) {
        socket->setReadBufferSize(kSocketReadSlice);
    }
    m_socket = socket;
    m_socketOpen = false;
    bypassProxy(*socket);
    QObject::connect(socket, &QAbstractSocket::connected, this, [this] { wakeWaiter(Wake::signalled); });
    QObject::connect(socket, &QAbstractSocket::errorOccurred, this, &DoipClient::onSocketError);
    if (!trimmed(m_options.sourceIp).empty() &&
        !socket->bind(QHostAddress(QString::fromStdString(m_options.sourceIp)), 0)) {
        throw SocketError("Could not bind to source " + m_options.sourceIp + ": " +
                          socket->errorString().toStdString());
    }
    socket->connectToHost(QString::fromStdString(m_options.vehicleIp), static_cast<quint16>(m_options.tcpPort));

    const microseconds connectLimit = toMicroseconds(m_options.connectTimeout);
    auto connectedTask = awaitSocketStep(guard, socket, &isConnected, connectLimit, "TCP connection timed out.",
                                         ErrorReason::vehicleLink);
    co_await std::move(connectedTask);
    m_socketOpen = true;

    if (m_options.useTls) {
        m_phase = DoipStartupPhase::tls;
        auto* secure = static_cast<QSslSocket*>(socket);
        QSslConfiguration configuration = secure->sslConfiguration();
        if (m_options.securityContext) {
            const auto& context = *m_options.securityContext;
            if (!context.trustedCertificates.isEmpty()) {
                configuration.setCaCertificates(context.trustedCertificates);
            }
            if (!context.certificateChain.isEmpty()) {
                configuration.setLocalCertificateChain(context.certificateChain);
            }
            if (!context.privateKey.isNull()) {
                configuration.setPrivateKey(context.privateKey);
            }
        }
        secure->setSslConfiguration(configuration);
        QObject::connect(secure, &QSslSocket::encrypted, this, [this] { wakeWaiter(Wake::signalled); });
        QObject::connect(secure, &QSslSocket::sslErrors, this, &DoipClient::onSslErrors);
        secure->startClientEncryption();
        auto encryptedTask = awaitSocketStep(guard, socket, &isEncrypted, connectLimit, "TLS handshake timed out.",
                                             ErrorReason::secureConnection);
        co_await std::move(encryptedTask);
        const QSslCertificate peer = secure->peerCertificate();
        if (!peer.isNull()) {
            m_peerCertificate = peerView(peer);
        }
        if (m_binding) {
            m_binding->verifyPeer(m_peerCertificate);
        }
        log(std::string("TLS established; trust=") +
            (m_binding ? "vehicle VIN/gateway certificate policy" : "configured certificate authorities") + ".");
    }

    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    log("TCP connected local=" + endpointText(socket->localAddress(), socket->localPort()) +
        " peer=" + endpointText(socket->peerAddress(), socket->peerPort()));
    attachSocket(socket);
}

void DoipClient::attachSocket(QTcpSocket* socket) {
    QObject::connect(socket, &QIODevice::readyRead, this, &DoipClient::readSocket);
    QObject::connect(socket, &QAbstractSocket::disconnected, this,
                     [this] { fail(std::make_exception_ptr(DoipException("Vehicle closed TCP connection."))); });
    readSocket();
}

void DoipClient::readSocket() {
    // In slices, each framed before the next is read: the woken task may close the connection
    // (then m_socket is gone) or destroy the client in between.
    const QPointer<DoipClient> guard(this);
    while (guard && m_socket && m_socket->bytesAvailable() > 0) {
        receive(m_socket->read(kSocketReadSlice));
    }
}

void DoipClient::onSocketError() {
    if (!m_socket) {
        return;
    }
    const auto error = m_socket->error();
    const std::string text = m_socket->errorString().toStdString();
    if (error == QAbstractSocket::RemoteHostClosedError) {
        fail(std::make_exception_ptr(DoipException("Vehicle closed TCP connection.")));
    } else if (error == QAbstractSocket::SslHandshakeFailedError || error == QAbstractSocket::SslInternalError ||
               error == QAbstractSocket::SslInvalidUserDataError) {
        fail(std::make_exception_ptr(TlsHandshakeError(text)));
    } else {
        fail(std::make_exception_ptr(SocketError(text)));
    }
}

void DoipClient::onSslErrors() {
    auto* secure = qobject_cast<QSslSocket*>(m_socket);
    if (!secure || !m_binding) {
        return;
    }
    const QSslCertificate peer = secure->peerCertificate();
    if (peer.isNull()) {
        return;
    }
    try {
        if (m_binding->acceptUntrusted(peerView(peer))) {
            secure->ignoreSslErrors();
        }
    } catch (...) {
        fail(std::current_exception());
    }
}

QCoro::Task<> DoipClient::activateRouting() {
    m_phase = DoipStartupPhase::routing;
    QByteArray request;
    appendU16(request, static_cast<std::uint16_t>(m_options.testerAddress));
    request.append(static_cast<char>(m_options.activationType));
    request.append(4, '\0');
    for (const int value : m_options.activationOemBytes) {
        request.append(static_cast<char>(value));
    }
    m_trafficTally.startRead(monotonicNow());
    send(DoipPayloadType::RoutingActivationRequest, request);

    const microseconds limit = toMicroseconds(m_options.responseTimeout);
    const microseconds started = monotonicNow();
    for (;;) {
        auto nextFrameBeforeTask = nextFrameBefore(started, limit);
        const Frame frame = co_await std::move(nextFrameBeforeTask);
        switch (static_cast<DoipPayloadType>(frame.type)) {
        case DoipPayloadType::GenericNack:
            logReceived(frame);
            throw genericNack(frame.payload);
        case DoipPayloadType::RoutingActivationResponse: {
            logReceived(frame);
            if (frame.payload.size() != 9 && frame.payload.size() != 13) {
                throw DoipException("Malformed routing activation response.");
            }
            if (doipU16(frame.payload, 0) != m_options.testerAddress) {
                throw DoipException("Routing response is addressed to a different tester.");
            }
            const std::uint16_t gateway = doipU16(frame.payload, 2);
            const std::uint8_t code = byteAt(frame.payload, 4);
            m_routingGateway = gateway;
            log("Routing response gateway=" + hex16(gateway) + " code=" + hexBytes(frame.payload.mid(4, 1)));
            if (code == 0x10) {
                m_routingActive = true;
                m_phase = DoipStartupPhase::active;
                logTrafficTally();
                co_return;
            }
            throw DoipException("Routing denied: " + routingDenialText(code) + " (0x" + hexNumber(code) + ").");
        }
        default:
            ignoreFrame(frame);
            break;
        }
    }
}

microseconds DoipClient::monotonicNow() {
    return std::chrono::duration_cast<microseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

QCoro::Task<DoipClient::Frame> DoipClient::nextFrameBefore(microseconds started, microseconds limit) {
    // Not a coroutine of its own: every frame of every exchange passes here, and a frame of
    // its own would be one more allocation and resumption each time. Callers await it at once,
    // so a deadline that has passed raises in them as it would have at the await.
    const microseconds due = started + limit;
    if (due - monotonicNow() < microseconds(1)) {
        throw deadlineExpired(limit);
    }
    return nextFrame(due, limit);
}

DoipClient::WakeAwaiter DoipClient::waitForWake(microseconds limit) {
    return WakeAwaiter{this, limit};
}

void DoipClient::wakeWaiter(Wake how) {
    auto* waiter = std::exchange(m_waiter, nullptr);
    if (!waiter) {
        return;
    }
    waiter->result = how;
    waiter->handle.resume();
}

QCoro::Task<DoipClient::Frame> DoipClient::nextFrame(microseconds due, microseconds limit) {
    const QPointer<DoipClient> guard(this);
    while (!m_failure) {
        if (m_cancelled) {
            throw DoipException("Diagnostic operation cancelled.");
        }
        if (!m_frames.empty()) {
            co_return takeFrame();
        }
        const microseconds left = due - monotonicNow();
        if (left < microseconds(1)) {
            throw deadlineExpired(limit);
        }
        auto wakeAwaiter = waitForWake(left);
        const Wake wake = co_await wakeAwaiter;
        if (!guard) {
            throw DoipException("Client closed.");
        }
        if (wake == Wake::timedOut && m_frames.empty() && !m_failure) {
            throw deadlineExpired(limit);
        }
    }
    std::rethrow_exception(m_failure);
}

void DoipClient::send(DoipPayloadType type, QByteArrayView payload, bool logged) {
    const bool transport = (m_socket && m_socketOpen) || m_channel;
    if (!transport || m_failure || m_cancelled) {
        throw DoipException("TCP connection is not active.");
    }
    const QByteArray frame = encodeFrame(static_cast<std::uint16_t>(type), payload, m_options.protocolVersion);
    if (logged && logging()) {
        log(m_redactTraffic ? std::string("TCP TX authentication data [redacted]") : "TCP TX " + loggedHex(frame));
    }
    if (m_channel) {
        m_channel->add(frame);
    } else if (!sendPlainAtOnce(frame)) {
        // Out now rather than on the event loop's next pass: the answer is awaited at once.
        m_socket->write(frame);
        m_socket->flush();
    }
}

bool DoipClient::sendPlainAtOnce(const QByteArray& frame) {
    // A plain connection with nothing queued takes the frame straight from here: through the
    // socket's write buffer, every frame would turn its write notifier on and off, and wake the
    // event loop twice, for a few bytes that the kernel takes at once. Anything else (TLS, a
    // queue, a full or failing socket) goes through the socket, which reports its own errors.
    if (m_options.useTls || m_socket->bytesToWrite() > 0) {
        return false;
    }
    const auto descriptor = static_cast<int>(m_socket->socketDescriptor());
    if (descriptor < 0) {
        return false;
    }
    ssize_t sent = 0;
    do {
        sent = ::send(descriptor, frame.constData(), static_cast<std::size_t>(frame.size()),
                      MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent <= 0) {
        return false;
    }
    if (sent < frame.size()) {
        m_socket->write(frame.sliced(sent));
        m_socket->flush();
    }
    return true;
}

void DoipClient::appendReceived(QByteArray chunk) {
    if (logging()) {
        logChunk(chunk);
    }
    if (m_receiveOffset == m_receiveBuffer.size()) {
        m_receiveBuffer = std::move(chunk);
        m_receiveOffset = 0;
    } else {
        m_receiveBuffer.append(chunk);
    }
}

void DoipClient::receive(QByteArray chunk) {
    appendReceived(std::move(chunk));
    const QPointer<DoipClient> guard(this);
    try {
        receiveFrames(guard);
    } catch (...) {
        if (guard) {
            fail(std::current_exception());
        }
        return;
    }
    if (!guard) {
        return;
    }
    if (m_trafficTally.due(monotonicNow())) {
        logTrafficTally();
    }
    if (!m_frames.empty()) {
        wakeWaiter(Wake::signalled); // last: the woken task may end or even destroy this client
    }
}

void DoipClient::logChunk(const QByteArray& chunk) {
    // Within a read's budget of bytes; a flood's further chunks are only counted. A chunk's bytes
    // are the frame lines' to show: a chunk ends wherever the peer's segments or this client's
    // reads end, and a secret across that end would be whole in neither line for the redaction.
    if (!m_trafficTally.logsChunk(chunk.size())) {
        return;
    }
    log(m_redactTraffic ? std::string("TCP RX authentication data [redacted]")
                        : "TCP RX chunk bytes=" + std::to_string(chunk.size()));
}

std::optional<DoipClient::Frame> DoipClient::takeBufferedFrame() {
    if (m_receiveBuffer.size() - m_receiveOffset < kDoipHeaderSize) {
        return std::nullopt;
    }
    const QByteArrayView rest = QByteArrayView(m_receiveBuffer).sliced(m_receiveOffset);
    const std::uint8_t version = byteAt(rest, 0);
    if ((version != 2 && version != 3) || (version ^ byteAt(rest, 1)) != 0xFF) {
        throw DoipException("Invalid DoIP version/inverse header.");
    }
    const std::uint32_t length = (static_cast<std::uint32_t>(doipU16(rest, 4)) << 16) | doipU16(rest, 6);
    if (length > kMaxDoipPayload) {
        throw DoipException("Declared DoIP payload " + std::to_string(length) + " exceeds " +
                            std::to_string(kMaxDoipPayload) + "-byte safety limit.");
    }
    if (rest.size() < kDoipHeaderSize + static_cast<qsizetype>(length)) {
        return std::nullopt;
    }
    Frame frame{doipU16(rest, 2), rest.sliced(kDoipHeaderSize, length).toByteArray()};
    m_receiveOffset += kDoipHeaderSize + length;
    return frame;
}

void DoipClient::compactReceiveBuffer() {
    if (m_receiveOffset == m_receiveBuffer.size()) {
        m_receiveBuffer.clear();
        m_receiveOffset = 0;
    } else if (m_receiveOffset > 0) {
        m_receiveBuffer.remove(0, m_receiveOffset);
        m_receiveOffset = 0;
    }
}

void DoipClient::receiveFrames(const QPointer<DoipClient>& guard) {
    // The buffer is read anew for every frame: the task woken for the last one may have closed or
    // failed the connection, or sent its next request, which frames the rest itself.
    while (!m_failure) {
        auto frame = takeBufferedFrame();
        if (!frame) {
            break;
        }
        if (frame->type == static_cast<std::uint16_t>(DoipPayloadType::AliveCheckRequest)) {
            answerAliveCheck(frame->payload);
        } else {
            queueFrame(std::move(*frame));
        }
        if (!wakeWaiterBetweenFrames(guard)) {
            return;
        }
    }
    compactReceiveBuffer();
}

void DoipClient::dropEverythingReceived() {
    // What the socket holds too: a bounded read-ahead leaves received bytes there.
    if (m_socket && m_socketOpen) {
        while (m_socket->bytesAvailable() > 0) {
            appendReceived(m_socket->read(kSocketReadSlice));
        }
    }
    DoipFrameCounts dropped;
    for (const Frame& queued : m_frames) {
        dropped.count(queued.type, frameSource(queued.type, queued.payload));
    }
    m_frames.clear();
    m_queuedBytes = 0;
    while (auto frame = takeBufferedFrame()) {
        if (frame->type == static_cast<std::uint16_t>(DoipPayloadType::AliveCheckRequest)) {
            answerAliveCheck(frame->payload);
        } else {
            dropped.count(frame->type, frameSource(frame->type, frame->payload));
        }
    }
    compactReceiveBuffer();
    if (!dropped.empty()) {
        std::string line = "Before this request was sent:";
        dropped.describe("dropped", [&line](const std::string& part) {
            line += line.back() == ':' ? " " : "; ";
            line += part;
        });
        log(line + ".");
    }
}

void DoipClient::answerAliveCheck(const QByteArray& payload) {
    if (!payload.isEmpty()) {
        throw DoipException("Malformed alive-check request.");
    }
    const bool logged = m_trafficTally.countAliveCheck();
    if (logged) {
        logReceived(Frame{static_cast<std::uint16_t>(DoipPayloadType::AliveCheckRequest), payload});
    }
    QByteArray answer;
    appendU16(answer, static_cast<std::uint16_t>(m_options.testerAddress));
    send(DoipPayloadType::AliveCheckResponse, answer, logged);
}

bool DoipClient::wakeWaiterBetweenFrames(const QPointer<DoipClient>& guard) {
    if (!m_waiter) {
        return true;
    }
    if (!m_frames.empty()) {
        wakeWaiter(Wake::signalled);
    } else if (monotonicNow() >= m_waiter->due) {
        wakeWaiter(Wake::timedOut);
    }
    return static_cast<bool>(guard);
}

void DoipClient::logReceived(const Frame& frame) const {
    if (!logging()) {
        return;
    }
    log(m_redactTraffic ? "DoIP RX type=" + typeText(frame.type) + " authentication payload [redacted]"
                        : "DoIP RX type=" + typeText(frame.type) + " payload=" + loggedHex(frame.payload));
}

void DoipClient::ignoreFrame(const Frame& frame) {
    m_trafficTally.countIgnored(frame.type, frameSource(frame.type, frame.payload));
    if (m_trafficTally.due(monotonicNow())) {
        logTrafficTally();
    }
}

void DoipClient::logTrafficTally() {
    const std::string line = m_trafficTally.takeSummary(monotonicNow());
    if (!line.empty()) {
        log(line);
    }
}

void DoipClient::queueFrame(Frame frame) {
    m_queuedBytes += kDoipHeaderSize + frame.payload.size();
    m_frames.push_back(std::move(frame));
    if (m_queuedBytes > kMaxQueuedBytes) {
        throw DoipException("Unsolicited frame queue limit exceeded.");
    }
}

DoipClient::Frame DoipClient::takeFrame() {
    Frame frame = std::move(m_frames.front());
    m_frames.pop_front();
    m_queuedBytes -= kDoipHeaderSize + frame.payload.size();
    return frame;
}

DoipException DoipClient::genericNack(QByteArrayView payload) const {
    std::string text = "DoIP generic NACK: " + spacedHex(payload);
    if (payload.size() == 1 && byteAt(payload, 0) == kIncorrectPatternFormat) {
        // This client's inverse byte is always right, so the version itself was refused.
        text += " (incorrect pattern format: the gateway refused DoIP protocol version " +
                std::to_string(m_options.protocolVersion) + ")";
    }
    return DoipException(text);
}

void DoipClient::fail(std::exception_ptr error) {
    if (!m_failure) {
        m_failure = error;
    }
    m_routingActive = false;
    releaseTransport();
    logTrafficTally();
    log("TRANSPORT CLOSED: " + errorText(error));
    // Wake on the next turn of the loop: the caller of fail may be in the middle of its own work.
    if (auto* waiter = std::exchange(m_waiter, nullptr)) {
        waiter->result = Wake::signalled;
        const auto handle = waiter->handle;
        detail::postToEventLoop([handle] { handle.resume(); });
    }
}

void DoipClient::releaseTransport() {
    if (QTcpSocket* socket = std::exchange(m_socket, nullptr)) {
        m_socketOpen = false;
        QObject::disconnect(socket, nullptr, this, nullptr);
        socket->abort();
        socket->deleteLater(); // we may be inside one of its signals
    }
    if (auto channel = std::move(m_channel)) {
        m_channel.reset();
        channel->listen({});
        channel->destroy();
        detail::postToEventLoop([channel] {}); // it may be calling us right now
    }
}

QCoro::Task<> DoipClient::close() {
    fail(std::make_exception_ptr(DoipException("Client closed.")));
    m_receiveBuffer.clear();
    m_receiveOffset = 0;
    m_frames.clear();
    m_queuedBytes = 0;
    co_return;
}

void DoipClient::cancel() {
    m_cancelled = true;
    fail(std::make_exception_ptr(DoipException("Cancelled by user.")));
}

} // namespace kelvara
