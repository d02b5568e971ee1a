#pragma once

#include "core/log_sink.h"
#include "diagnostics/doip/doip_connection_options.h"
#include "diagnostics/doip/doip_exception.h"
#include "diagnostics/doip/doip_frame.h"
#include "diagnostics/doip/doip_tls.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>

class QTcpSocket;

namespace kelvara {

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
    enum class Wake { signalled, timedOut };

    QCoro::Task<> runConnect();
    QCoro::Task<> openTransport(QPointer<DoipClient> guard);
    QCoro::Task<> openDirect(QPointer<DoipClient> guard);
    QCoro::Task<> activateRouting(QPointer<DoipClient> guard);

    QCoro::Task<Frame> nextFrame(std::chrono::microseconds timeout);
    void send(DoipPayloadType type, QByteArrayView payload);
    void receive(QByteArray chunk);
    void receiveFrames();
    void fail(std::exception_ptr error);
    void log(const std::string& text) const;
    bool logging() const { return static_cast<bool>(m_log); }

    WakeAwaiter waitForWake(std::chrono::microseconds limit);
    void wakeWaiter(Wake how);
    void throwIfCancelledDuringConnect(const QPointer<DoipClient>& guard) const;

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
};

} // namespace kelvara
