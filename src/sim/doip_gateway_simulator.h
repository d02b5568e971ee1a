#pragma once

#include "core/json.h"
#include "protocol/doip/doip_connection_options.h"
#include "sim/doip_sim_peer.h"
#include "sim/sim_gateway_rules.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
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
    QByteArray response{};                        ///< the final UDS response
    int pendings{0};                              ///< "7F <service> 78" answers sent first
    std::chrono::milliseconds delay{0};           ///< before the first answer
    std::chrono::milliseconds pendingInterval{0}; ///< between answers
};

/// How the simulator writes: each frame in one write, or every byte in its own write.
enum class SimChunking {
    whole,
    byteByByte
};

/// One DoIP frame as the simulator received it.
struct SimFrame {
    std::uint16_t type{0};
    QByteArray payload{};
};

/// The certificate and private key (PEM) that the TLS variant serves.
struct SimTlsIdentity {
    std::string certificatePem;
    std::string privateKeyPem;
};

/// A DoIP gateway on 127.0.0.1 (any free port, or the address the program gives) that behaves as a
/// strict gateway: generic header NACKs, routing activation checks with their response codes,
/// diagnostic messages only from the tester active on the connection, diagnostic NACKs for
/// unknown or unreachable ECUs, inactivity timers and alive checks. ECUs answer from a UDS table
/// of target address and request bytes. A TLS variant serves a certificate made at run time.
/// Scripting hooks let a test send anything at any point.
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
    /// What the gateway accepts, read at every check: a change applies at once, to the initial
    /// inactivity timer from the next connection on.
    SimGatewayRules& rules() { return m_rules; }
    const SimGatewayRules& rules() const { return m_rules; }
    /// Connections open now.
    int openConnections() const;

    // Diagnostics.
    /// An ECU behind the gateway; one that is not `reachable` gets "target unreachable". The
    /// gateway itself and every target of `respond` are ECUs too.
    void addEcu(std::uint16_t address, bool reachable = true) { m_ecus[address] = reachable; }
    /// Answers `request` to `target` with `answer` (replacing an earlier entry).
    void respond(std::uint16_t target, const QByteArray& request, SimUdsAnswer answer);
    void respond(std::uint16_t target, const QByteArray& request, const QByteArray& response) {
        respond(target, request, SimUdsAnswer{response});
    }
    /// The acknowledgement sent for every diagnostic request before the answer: positive code 0 by
    /// default; none, or negative with a code.
    enum class AckMode {
        positive,
        negative,
        none
    };
    void setAck(AckMode mode, std::uint8_t code = 0) {
        m_ackMode = mode;
        m_ackCode = code;
    }

    // Hooks: run with the connection at the named moment.
    using PeerHook = std::function<void(DoipSimPeer& peer)>;
    void onConnection(PeerHook hook) { m_onConnection = std::move(hook); }
    void onRoutingRequest(PeerHook hook) { m_onRoutingRequest = std::move(hook); }
    void afterRouting(PeerHook hook) { m_afterRouting = std::move(hook); }
    /// Sees every diagnostic request from the active tester first (before the target is looked
    /// up); returns true when it answered it itself.
    using RequestHook = std::function<bool(DoipSimPeer& peer, DoipMessageAddresses request, const QByteArray& uds)>;
    void onRequest(RequestHook hook) { m_onRequest = std::move(hook); }

    /// Loads a vehicle scenario (addresses, routing, limits, timers, ECUs and their DIDs);
    /// FormatError when bad.
    void loadScenario(const Json& scenario);

    // What the simulator saw: the last `recordLimit` frames, and a count of every type ever.
    const std::deque<SimFrame>& received() const { return m_received; }
    void setRecordLimit(std::size_t limit);
    std::size_t recordLimit() const { return m_recordLimit; }
    int receivedOfType(std::uint16_t type) const;
    int connections() const { return m_connections; }
    DoipSimPeer* lastPeer() const { return m_lastPeer; }
    /// Closes every connection abruptly.
    void closeAll();

private:
    friend class DoipSimPeer;
    struct AliveCheck;
    /// Told whether a connection that stayed silent (closed now) or went away freed its place.
    using AliveVerdict = std::function<void(bool freed)>;

    void accept(QTcpSocket* socket);
    void record(const SimFrame& frame);
    void answerRouting(DoipSimPeer& peer, const SimFrame& frame);
    /// The checks that need the other connections: the same tester elsewhere, all places taken.
    void admitTester(DoipSimPeer& peer, std::uint16_t tester);
    void finishRouting(DoipSimPeer& peer, std::uint16_t tester);
    void sendRoutingResponse(DoipSimPeer& peer, std::uint16_t tester, std::uint8_t code);
    void refuseRouting(DoipSimPeer& peer, std::uint16_t tester, std::uint8_t code);
    std::vector<DoipSimPeer*> testersOtherThan(const DoipSimPeer& peer, std::optional<std::uint16_t> tester) const;
    /// Sends alive checks to `peers`; those still silent when the timer ends are closed.
    void checkAlive(std::vector<DoipSimPeer*> peers, AliveVerdict verdict);
    void aliveAnswered(DoipSimPeer& peer, std::uint16_t tester);
    void finishAliveCheck(AliveCheck* check);
    void answerRequest(DoipSimPeer& peer, DoipMessageAddresses request, const QByteArray& uds);
    void answerUds(DoipSimPeer& peer, DoipMessageAddresses request, const QByteArray& uds);
    /// The answer to a read of several DIDs, made from the answers to reads of each.
    SimUdsAnswer multipleDidAnswer(std::uint16_t target, QByteArrayView uds) const;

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
    SimGatewayRules m_rules;
    std::map<std::uint16_t, bool> m_ecus;
    std::deque<SimFrame> m_received;
    std::size_t m_recordLimit{1024};
    std::map<std::uint16_t, int> m_receivedCounts;
    std::list<std::unique_ptr<AliveCheck>> m_aliveChecks;
    int m_connections{0};
    QPointer<DoipSimPeer> m_lastPeer;
    std::vector<QPointer<DoipSimPeer>> m_peers;
};

} // namespace kelvara::sim
