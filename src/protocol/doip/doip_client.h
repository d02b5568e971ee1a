#pragma once

#ifndef Q_MOC_RUN // moc cannot parse the standard <concepts> header that this one pulls in
#include "core/cancel_signal.h"
#endif
#include "core/log_sink.h"
#include "protocol/doip/doip_connection_options.h"
#include "protocol/doip/doip_exception.h"
#include "protocol/doip/doip_frame.h"
#include "protocol/doip/doip_records.h"
#include "protocol/doip/doip_tls.h"
#include "protocol/doip/doip_traffic_tally.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QTcpSocket;

namespace kelvara {

class Clock;

/// One DoIP connection to a vehicle gateway: TCP (optionally TLS, directly or through the worker
/// channel), routing activation, then diagnostic messages. The first transport failure is final:
/// every later wait raises it, and callers reconnect (normally with a new client).
class DoipClient final : public QObject {
    Q_OBJECT
public:
    DoipClient(DoipConnectionOptions options, LogSink log, QObject* parent = nullptr);
    ~DoipClient() override;
    Q_DISABLE_COPY_MOVE(DoipClient)

    /// Validates, opens the transport and activates routing; raises the first failure.
    [[nodiscard]] QCoro::Task<> connect();
    /// Ends the transport with "Client closed." and drops everything received.
    [[nodiscard]] QCoro::Task<> close();
    /// Ends the transport with "Cancelled by user."; a waiting task wakes at once.
    void cancel();

    DoipStartupPhase startupPhase() const { return m_phase; }
    std::optional<std::uint16_t> routingGateway() const { return m_routingGateway; }
    std::shared_ptr<DoipTlsBinding> vehicleTlsBinding() const { return m_binding; }
    /// The peer certificate of a direct TLS connection.
    std::optional<TlsPeerCertificate> peerCertificate() const { return m_peerCertificate; }
    bool isActive() const;
    const DoipConnectionOptions& options() const { return m_options; }

    static QByteArray encodeFrame(std::uint16_t type, QByteArrayView payload, int version) {
        return encodeDoipFrame(type, payload, version);
    }
    /// Sends one UDS request to `target` and waits for its answer under one total deadline: the
    /// response time-out, or `deadline` when that is shorter. Only reads, session control and
    /// the battery controller's authentication exchanges are allowed. A failure after the send
    /// closes the connection; a negative answer is a result. `redact` (and services 0x29 and
    /// 0x31) keep the bytes out of the log and of error texts.
    [[nodiscard]] QCoro::Task<DoipUdsResult> requestUds(int target, QByteArray request, bool redact = false,
                                                        std::optional<std::chrono::milliseconds> deadline = {});
    /// The same for a request given as integers, which must each be 0 to 255.
    [[nodiscard]] QCoro::Task<DoipUdsResult> requestUds(int target, std::vector<int> request, bool redact = false,
                                                        std::optional<std::chrono::milliseconds> deadline = {});
    /// ReadDataByIdentifier of `did` at `target`.
    [[nodiscard]] QCoro::Task<DoipReadResult> readDid(int target, int did,
                                                      std::optional<std::chrono::milliseconds> deadline = {});
    /// Saves the connection's certificate pin once the vehicle proved its identity on it: the
    /// F100 reply of the ECU at `ecuAddress` and, for an ECU other than the routing gateway, the
    /// gateway's own F190. Does nothing without a pin binding. Defined beside the pin code.
    [[nodiscard]] QCoro::Task<> confirmVehicleTls(std::string vin, QByteArray f100Response, int ecuAddress);

    /// Finds DoIP entities by UDP vehicle identification requests from `sourceIp` to every
    /// distinct destination, waits the whole `timeout` (or until `cancel` fires) and returns the
    /// answers in first-seen order, one per sender, logical address and VIN, at most
    /// kMaxDiscoveryRecords of them. When the kernel drops datagrams for want of room in the
    /// socket's buffer within the wait, the requests are sent once more; the log's last line says
    /// when replies may still be missing. The wait runs on `clock` (none: the system clock).
    [[nodiscard]] static QCoro::Task<std::vector<DoipVehicle>>
    discover(CancelSignal cancel, std::vector<std::string> destinations, LogSink log, std::string sourceIp, int port,
             int protocolVersion = 2, DoipSeconds timeout = DoipSeconds{4.0}, Clock* clock = nullptr);
    /// A wired link reaches one car's gateway and its few entities, a workshop network a few cars:
    /// far fewer than this. The bound keeps a flood of forged replies from growing the list (and
    /// every page that shows it) without end; later new replies are dropped, known ones still update.
    static constexpr std::size_t kMaxDiscoveryRecords = 64;
    /// The receive buffer discovery asks for: a responder that repeats its reply thousands of
    /// times while this thread waits its turn on a busy machine must not crowd out the car's
    /// reply. The kernel doubles it for its own accounting, about 830 bytes of it per small
    /// datagram, so this holds some 10,000 replies, and grants at most net.core.rmem_max.
    static constexpr int kDiscoveryReceiveBufferBytes = 4 * 1024 * 1024;
    /// A vehicle identification response, or none for any other datagram.
    static std::optional<DoipVehicle> parseIdentification(QByteArrayView datagram, const std::string& senderIp,
                                                          int senderPort);

    /// Throws DoipException unless `source` is empty or an IPv4 address that a local interface
    /// holds (loopback and link-local included).
    static void checkSource(const std::string& source);

private:
    struct Frame {
        std::uint16_t type{0};
        QByteArray payload{};
    };
    struct WakeAwaiter;
    /// How a wait ended.
    enum class Wake {
        signalled,
        timedOut
    };

    [[nodiscard]] QCoro::Task<> runConnect();
    [[nodiscard]] QCoro::Task<> openTransport(QPointer<DoipClient> guard);
    [[nodiscard]] QCoro::Task<> openDirect(QPointer<DoipClient> guard);
    /// Waits until `reached` holds for `socket`, the connection being opened, for at most `limit`
    /// (then TimeoutError with `timeoutText`); a socket failure, a close or a cancel ends it first.
    [[nodiscard]] QCoro::Task<> awaitSocketStep(QPointer<DoipClient> guard, QTcpSocket* socket,
                                                bool (*reached)(const QTcpSocket& socket),
                                                std::chrono::microseconds limit, const char* timeoutText,
                                                ErrorReason timeoutReason);
    [[nodiscard]] QCoro::Task<> activateRouting();

    /// Waits only for the next frame (`nextFrame`), whose guard throws once the client is gone, so it
    /// touches the client only while it lives.
    [[nodiscard]] QCoro::Task<DoipUdsResult> exchange(std::uint16_t target, QByteArray request, QByteArray prefix,
                                                      std::chrono::microseconds limit);
    /// The next frame before the monotonic time `due`, the end of an exchange whose deadline is
    /// `limit`: a wait that runs out names that deadline, not what was left of it.
    [[nodiscard]] QCoro::Task<Frame> nextFrame(std::chrono::microseconds due, std::chrono::microseconds limit);
    /// The next frame before `limit` has passed since `started`: one deadline for a whole
    /// exchange, never extended by the frames that it takes.
    [[nodiscard]] QCoro::Task<Frame> nextFrameBefore(std::chrono::microseconds started,
                                                     std::chrono::microseconds limit);
    static std::chrono::microseconds monotonicNow();
    /// Sends a frame, written to the traffic log unless `logged` is false.
    void send(DoipPayloadType type, QByteArrayView payload, bool logged = true);
    /// Hands what the direct socket holds to `receive`, a bounded slice at a time.
    void readSocket();
    void receive(QByteArray chunk);
    /// Logs a received chunk and adds it to `m_receiveBuffer`.
    void appendReceived(QByteArray chunk);
    void logChunk(const QByteArray& chunk);
    /// Frames what `m_receiveBuffer` holds, handing each to the waiting task as it is framed.
    void receiveFrames(const QPointer<DoipClient>& guard);
    /// The next whole frame at the front of `m_receiveBuffer`, taken off it; none while it is
    /// incomplete. Throws DoipException on a header that this client refuses.
    std::optional<Frame> takeBufferedFrame();
    void compactReceiveBuffer();
    /// Before a request is sent: frames everything received so far (what the socket holds too)
    /// and drops every frame, counted in one line; alive checks are still answered. Nothing that
    /// came before the request can be its answer, and a task resumed from inside the framing loop
    /// must not leave the rest of a segment to be framed after its send.
    void dropEverythingReceived();
    void answerAliveCheck(const QByteArray& payload);
    /// Wakes the waiting task when a frame is there for it, or when its deadline has passed while
    /// a chunk is framed; false when the woken task destroyed this client.
    bool wakeWaiterBetweenFrames(const QPointer<DoipClient>& guard);
    /// A frame taken by a wait, written to the traffic log.
    void logReceived(const Frame& frame) const;
    /// A frame a wait does not take: counted, and the counts logged once a period.
    void ignoreFrame(const Frame& frame);
    /// Logs what the traffic log left out since its last such line.
    void logTrafficTally();
    void fail(std::exception_ptr error);
    /// The failure for a generic NACK: its bytes, and for a refused header what the gateway refused.
    DoipException genericNack(QByteArrayView payload) const;
    void queueFrame(Frame frame);
    Frame takeFrame();
    /// A view, so that a fixed text costs nothing while no one listens.
    void log(std::string_view text) const;
    bool logging() const { return static_cast<bool>(m_log); }

    WakeAwaiter waitForWake(std::chrono::microseconds limit);
    void wakeWaiter(Wake how);
    void armWaitTimer(std::chrono::microseconds due);
    void onWaitTimer();
    /// Static: after a wait the client may be gone, so nothing is read through `this`.
    static void throwIfCancelledDuringConnect(const QPointer<DoipClient>& guard);

    /// Sends `frame` on a plain connection without the socket's buffer; false: it was not sent.
    bool sendPlainAtOnce(const QByteArray& frame);
    void attachSocket(QTcpSocket* socket);
    void onSocketError();
    void onSslErrors();
    void releaseTransport();

    DoipConnectionOptions m_options;
    LogSink m_log;
    DoipStartupPhase m_phase{DoipStartupPhase::validation};
    QTcpSocket* m_socket{nullptr}; ///< the direct connection, also while it is being opened
    bool m_socketOpen{false};      ///< false while `m_socket` is still the pending attempt
    std::shared_ptr<DoipTlsChannel> m_channel;
    QByteArray m_receiveBuffer;
    qsizetype m_receiveOffset{0}; ///< bytes at the front of `m_receiveBuffer` already framed
    std::deque<Frame> m_frames;
    DoipTrafficTally m_trafficTally;
    qsizetype m_queuedBytes{0}; ///< what `m_frames` hold, headers included
    std::exception_ptr m_failure;
    std::shared_ptr<DoipTlsBinding> m_binding;
    std::optional<TlsPeerCertificate> m_peerCertificate;
    std::optional<std::uint16_t> m_routingGateway;
    bool m_routingActive{false};
    bool m_requestOutstanding{false};
    bool m_redactTraffic{false};
    bool m_cancelled{false};
    bool m_connecting{false};

    WakeAwaiter* m_waiter{nullptr};
    QTimer m_waitTimer;
    std::chrono::microseconds m_timerDue{0}; ///< when `m_waitTimer` fires, while it is active
};

} // namespace kelvara
