#pragma once

#include "core/json.h"
#include "protocol/doip/doip_connection_options.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QTcpServer;
class QTcpSocket;

namespace kelvara::sim {

/// One configured answer of an ECU to one UDS request.
struct SimUdsAnswer {
    QByteArray response{};                       ///< the final UDS response
    int pendings{0};                             ///< "7F <service> 78" answers sent first
    std::chrono::milliseconds delay{0};          ///< before the first answer
    std::chrono::milliseconds pendingInterval{0}; ///< between answers
};

/// How the simulator writes: each frame in one write, or every byte in its own write.
enum class SimChunking { whole, byteByByte };

/// One DoIP frame as the simulator received it.
struct SimFrame {
    std::uint16_t type{0};
    QByteArray payload{};
};

class DoipGatewaySimulator;

/// One accepted connection of the simulator; tests script it through the hooks.
class DoipSimPeer : public QObject {
public:
    DoipSimPeer(DoipGatewaySimulator& gateway, QTcpSocket* socket);
    ~DoipSimPeer() override;

    /// A DoIP frame with the simulator's protocol version (or `version`).
    void sendFrame(std::uint16_t type, QByteArrayView payload, std::optional<int> version = {});
    /// A diagnostic message (0x8001) from `source` to `target`.
    void sendDiagnostic(std::uint16_t source, std::uint16_t target, QByteArrayView uds);
    /// An acknowledgement (0x8002 when `positive`, else 0x8003) from `source` to `target`.
    void sendAck(bool positive, std::uint16_t source, std::uint16_t target, std::uint8_t code);
    /// Bytes as they stand: bad headers, merged frames, floods.
    void sendRaw(const QByteArray& bytes);
    /// Closes the connection at once without a goodbye.
    void closeAbruptly();
    bool isOpen() const;

private:
    void onReadable();
    void handleFrame(const SimFrame& frame);
    void handleDiagnostic(const SimFrame& frame);
    void write(const QByteArray& bytes);
    void writeNextByte();

    DoipGatewaySimulator& m_gateway;
    QPointer<QTcpSocket> m_socket;
    QByteArray m_buffer;
    QByteArray m_pendingBytes;
    bool m_drip{false};
};

/// The certificate and private key (PEM) that the TLS variant serves.
struct SimTlsIdentity {
    std::string certificatePem;
    std::string privateKeyPem;
};

/// A DoIP gateway on 127.0.0.1 (any free port, or the address the program gives): routing
/// activation with a configurable answer, alive checks, diagnostic acknowledgements and a UDS
/// table of target address and request bytes to answers. A TLS variant serves a certificate made
/// at run time. Scripting hooks let a test send anything at any point.
class DoipGatewaySimulator : public QObject {
public:
    explicit DoipGatewaySimulator(QObject* parent = nullptr);
    /// The TLS variant: every connection is a TLS server with `certificate`.
    explicit DoipGatewaySimulator(SimTlsIdentity certificate, QObject* parent = nullptr);
    ~DoipGatewaySimulator() override;

    /// Listens on `address`:`port` instead (0: any free port); false when it cannot.
    bool listen(const QHostAddress& address, quint16 port);
    quint16 port() const;
    bool isTls() const { return m_certificate.has_value(); }

    /// Options aimed at the simulator: tester 0x0E80, short time-outs for tests.
    DoipConnectionOptions options() const;

    // Routing activation.
    void setGatewayAddress(std::uint16_t address) { m_gatewayAddress = address; }
    std::uint16_t gatewayAddress() const { return m_gatewayAddress; }
    void setRoutingCode(std::uint8_t code) { m_routingCode = code; }
    /// false: routing requests stay unanswered.
    void setAnswerRouting(bool answer) { m_answerRouting = answer; }
    /// Routing answer: payload length (9 or 13, anything to test refusals) and its tester address.
    void setRoutingPayloadSize(int size) { m_routingPayloadSize = size; }
    void setRoutingTester(std::optional<std::uint16_t> tester) { m_routingTester = tester; }
    void setProtocolVersion(int version) { m_protocolVersion = version; }
    int protocolVersion() const { return m_protocolVersion; }
    void setChunking(SimChunking chunking) { m_chunking = chunking; }
    SimChunking chunking() const { return m_chunking; }

    // Diagnostics.
    /// Answers `request` to `target` with `answer` (replacing an earlier entry).
    void respond(std::uint16_t target, const QByteArray& request, SimUdsAnswer answer);
    void respond(std::uint16_t target, const QByteArray& request, const QByteArray& response) {
        respond(target, request, SimUdsAnswer{response});
    }
    /// The acknowledgement sent for every diagnostic request before the answer: positive code 0 by
    /// default; none, or negative with a code.
    enum class AckMode { positive, negative, none };
    void setAck(AckMode mode, std::uint8_t code = 0) {
        m_ackMode = mode;
        m_ackCode = code;
    }

    // Hooks: run with the connection at the named moment.
    using PeerHook = std::function<void(DoipSimPeer& peer)>;
    void onConnection(PeerHook hook) { m_onConnection = std::move(hook); }
    void onRoutingRequest(PeerHook hook) { m_onRoutingRequest = std::move(hook); }
    void afterRouting(PeerHook hook) { m_afterRouting = std::move(hook); }
    /// Sees every diagnostic request first; returns true when it answered it itself.
    using RequestHook = std::function<bool(DoipSimPeer& peer, std::uint16_t source, std::uint16_t target,
                                           const QByteArray& uds)>;
    void onRequest(RequestHook hook) { m_onRequest = std::move(hook); }

    /// Loads a vehicle scenario (addresses, VIN, routing answer, DIDs); FormatError when bad.
    void loadScenario(const Json& scenario);

    // What the simulator saw.
    const std::vector<SimFrame>& received() const { return m_received; }
    int receivedOfType(std::uint16_t type) const;
    int connections() const { return m_connections; }
    DoipSimPeer* lastPeer() const { return m_lastPeer; }
    /// Closes every connection abruptly.
    void closeAll();

private:
    friend class DoipSimPeer;
    void accept(QTcpSocket* socket);
    void answerRouting(DoipSimPeer& peer, const SimFrame& frame);
    void answerRequest(DoipSimPeer& peer, std::uint16_t tester, std::uint16_t target, const QByteArray& uds);

    std::unique_ptr<QTcpServer> m_server;
    std::optional<SimTlsIdentity> m_certificate;
    std::uint16_t m_gatewayAddress{0x1059};
    std::uint8_t m_routingCode{0x10};
    bool m_answerRouting{true};
    int m_routingPayloadSize{9};
    std::optional<std::uint16_t> m_routingTester;
    int m_protocolVersion{2};
    SimChunking m_chunking{SimChunking::whole};
    std::map<std::pair<std::uint16_t, QByteArray>, SimUdsAnswer> m_answers;
    AckMode m_ackMode{AckMode::positive};
    std::uint8_t m_ackCode{0};
    PeerHook m_onConnection;
    PeerHook m_onRoutingRequest;
    PeerHook m_afterRouting;
    RequestHook m_onRequest;
    std::vector<SimFrame> m_received;
    int m_connections{0};
    QPointer<DoipSimPeer> m_lastPeer;
    std::vector<QPointer<DoipSimPeer>> m_peers;
};

} // namespace kelvara::sim
