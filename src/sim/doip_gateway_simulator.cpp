#include "sim/doip_gateway_simulator.h"

#include "core/error.h"
#include "core/hex.h"
#include "protocol/doip/doip_frame.h"
#include "sim/doip_header_check.h"
#include "sim/scenario_fields.h"

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>

namespace kelvara::sim {
namespace {

constexpr std::uint16_t kTester = 0x0E80;

// Routing activation response codes.
constexpr std::uint8_t kUnknownSource = 0x00;
constexpr std::uint8_t kAllSocketsTaken = 0x01;
constexpr std::uint8_t kOtherTesterOnSocket = 0x02;
constexpr std::uint8_t kTesterActiveElsewhere = 0x03;
constexpr std::uint8_t kUnsupportedActivationType = 0x06;
constexpr std::uint8_t kRoutingActivated = 0x10;

// Diagnostic message negative acknowledgement codes.
constexpr std::uint8_t kUnknownTarget = 0x03;
constexpr std::uint8_t kMessageTooLarge = 0x04;
constexpr std::uint8_t kTargetUnreachable = 0x06;
// Negative response codes of a read.
constexpr char kReadService = 0x22;
constexpr char kIncorrectLength = 0x13;
constexpr char kResponseTooLong = 0x14;
constexpr char kRequestOutOfRange = 0x31;

QByteArray negativeRead(char code) {
    return QByteArray("\x7F", 1) + kReadService + code;
}

bool isPositiveRead(QByteArrayView response) {
    return byteAt(response, 0) == 0x62;
}

/// The refusals after which the gateway closes the connection.
bool routingRefusalCloses(std::uint8_t code) {
    return code <= kTesterActiveElsewhere || code == kUnsupportedActivationType || code == 0x07;
}

/// A server that hands every accepted descriptor to the simulator, so that the TLS variant can
/// wrap it before any byte is read.
class SimServer final : public QTcpServer {
public:
    explicit SimServer(std::function<void(qintptr)> accept) : m_accept(std::move(accept)) {}

protected:
    void incomingConnection(qintptr descriptor) override { m_accept(descriptor); }

private:
    std::function<void(qintptr)> m_accept;
};

} // namespace

DoipGatewaySimulator::DoipGatewaySimulator(QObject* parent) : QObject(parent) {
    m_server = std::make_unique<SimServer>([this](qintptr descriptor) {
        auto* socket = new QTcpSocket;
        socket->setSocketDescriptor(descriptor);
        accept(socket);
    });
    m_server->listen(QHostAddress::LocalHost, 0);
}

DoipGatewaySimulator::DoipGatewaySimulator(SimTlsIdentity certificate, QObject* parent)
    : QObject(parent), m_certificate(std::move(certificate)) {
    m_server = std::make_unique<SimServer>([this](qintptr descriptor) {
        auto* socket = new QSslSocket;
        socket->setSocketDescriptor(descriptor);
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setLocalCertificate(
            QSslCertificate(QByteArray::fromStdString(m_certificate->certificatePem), QSsl::Pem));
        configuration.setPrivateKey(
            QSslKey(QByteArray::fromStdString(m_certificate->privateKeyPem), QSsl::Ec, QSsl::Pem));
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
        socket->setSslConfiguration(configuration);
        accept(socket);
        socket->startServerEncryption();
    });
    m_server->listen(QHostAddress::LocalHost, 0);
}

DoipGatewaySimulator::~DoipGatewaySimulator() {
    closeAll();
}

bool DoipGatewaySimulator::listen(const QHostAddress& address, quint16 port) {
    m_server->close();
    return m_server->listen(address, port);
}

quint16 DoipGatewaySimulator::port() const {
    return m_server->serverPort();
}

DoipConnectionOptions DoipGatewaySimulator::options() const {
    DoipConnectionOptions options;
    options.vehicleIp = "127.0.0.1";
    options.sourceIp = "127.0.0.1";
    options.testerAddress = kTester;
    options.tcpPort = port();
    options.udpPort = 13400;
    options.protocolVersion = 2;
    options.connectTimeout = std::chrono::seconds(2);
    options.responseTimeout = std::chrono::seconds(2);
    options.useTls = isTls();
    return options;
}

/// Alive checks sent to some connections and the verdict waiting for their answers.
struct DoipGatewaySimulator::AliveCheck {
    std::vector<QPointer<DoipSimPeer>> peers;
    std::vector<bool> answered;
    AliveVerdict verdict;
    QTimer timer;
};

void DoipGatewaySimulator::accept(QTcpSocket* socket) {
    ++m_connections;
    std::erase_if(m_peers, [](const QPointer<DoipSimPeer>& peer) { return peer.isNull(); });
    auto* peer = new DoipSimPeer(*this, socket);
    m_lastPeer = peer;
    m_peers.emplace_back(peer);
    if (m_onConnection) {
        m_onConnection(*peer);
    }
}

void DoipGatewaySimulator::closeAll() {
    for (const auto& peer : m_peers) {
        if (peer) {
            peer->closeAbruptly();
        }
    }
    m_peers.clear();
}

int DoipGatewaySimulator::openConnections() const {
    return static_cast<int>(std::count_if(m_peers.begin(), m_peers.end(),
                                          [](const QPointer<DoipSimPeer>& peer) { return peer && peer->isOpen(); }));
}

void DoipGatewaySimulator::setRecordLimit(std::size_t limit) {
    m_recordLimit = limit;
    while (m_received.size() > m_recordLimit) {
        m_received.pop_front();
    }
}

void DoipGatewaySimulator::record(const SimFrame& frame) {
    ++m_receivedCounts[frame.type];
    if (m_recordLimit == 0) {
        return;
    }
    if (m_received.size() == m_recordLimit) {
        m_received.pop_front();
    }
    m_received.push_back(frame);
}

int DoipGatewaySimulator::receivedOfType(std::uint16_t frameType) const {
    const auto found = m_receivedCounts.find(frameType);
    return found == m_receivedCounts.end() ? 0 : found->second;
}

void DoipGatewaySimulator::answerRouting(DoipSimPeer& peer, const SimFrame& frame) {
    if (m_onRoutingRequest) {
        m_onRoutingRequest(peer);
    }
    if (!m_answerRouting) {
        return;
    }
    const std::uint16_t tester = doipU16(frame.payload, 0);
    if (!m_rules.testerAllowed(tester)) {
        refuseRouting(peer, tester, kUnknownSource);
        return;
    }
    if (!m_rules.activationTypeKnown(byteAt(frame.payload, 2))) {
        refuseRouting(peer, tester, kUnsupportedActivationType);
        return;
    }
    if (peer.m_tester) {
        if (*peer.m_tester != tester) {
            refuseRouting(peer, tester, kOtherTesterOnSocket);
        } else {
            sendRoutingResponse(peer, tester, kRoutingActivated); // already active: confirmed again
        }
        return;
    }
    admitTester(peer, tester);
}

std::vector<DoipSimPeer*> DoipGatewaySimulator::testersOtherThan(const DoipSimPeer& peer,
                                                                 std::optional<std::uint16_t> tester) const {
    std::vector<DoipSimPeer*> found;
    for (const auto& other : m_peers) {
        if (other && other != &peer && other->isOpen() && other->m_tester && (!tester || other->m_tester == tester)) {
            found.push_back(other.data());
        }
    }
    return found;
}

void DoipGatewaySimulator::admitTester(DoipSimPeer& peer, std::uint16_t tester) {
    // The same tester on another connection keeps it while that one still answers alive checks;
    // so does every active tester when all places are taken.
    auto holders = testersOtherThan(peer, tester);
    std::uint8_t refusal = kTesterActiveElsewhere;
    if (holders.empty()) {
        holders = testersOtherThan(peer, std::nullopt);
        if (static_cast<int>(holders.size()) < m_rules.maxSockets) {
            finishRouting(peer, tester);
            return;
        }
        refusal = kAllSocketsTaken;
    }
    peer.hold();
    const QPointer<DoipSimPeer> guard(&peer);
    checkAlive(std::move(holders), [this, guard, tester, refusal](bool freed) {
        if (!guard) {
            return;
        }
        if (freed) {
            finishRouting(*guard, tester);
        } else {
            refuseRouting(*guard, tester, refusal);
        }
        guard->resume();
    });
}

void DoipGatewaySimulator::finishRouting(DoipSimPeer& peer, std::uint16_t tester) {
    if (m_routingCode != kRoutingActivated) {
        refuseRouting(peer, tester, m_routingCode);
        return;
    }
    peer.activate(tester);
    sendRoutingResponse(peer, tester, kRoutingActivated);
    if (m_afterRouting) {
        m_afterRouting(peer);
    }
}

void DoipGatewaySimulator::refuseRouting(DoipSimPeer& peer, std::uint16_t tester, std::uint8_t code) {
    sendRoutingResponse(peer, tester, code);
    if (routingRefusalCloses(code)) {
        peer.closeGracefully();
    }
}

void DoipGatewaySimulator::sendRoutingResponse(DoipSimPeer& peer, std::uint16_t tester, std::uint8_t code) {
    QByteArray payload;
    appendU16(payload, m_routingTester.value_or(tester));
    appendU16(payload, m_gatewayAddress);
    payload.append(static_cast<char>(code));
    payload.append(4, '\0');
    payload.resize(std::max(0, m_routingPayloadSize), '\0');
    peer.sendFrame(wireType(DoipPayloadType::RoutingActivationResponse), payload);
}

void DoipGatewaySimulator::checkAlive(std::vector<DoipSimPeer*> peers, AliveVerdict verdict) {
    auto check = std::make_unique<AliveCheck>();
    AliveCheck* raw = check.get();
    for (DoipSimPeer* peer : peers) {
        raw->peers.emplace_back(peer);
        raw->answered.push_back(false);
    }
    raw->verdict = std::move(verdict);
    raw->timer.setSingleShot(true);
    QObject::connect(&raw->timer, &QTimer::timeout, this, [this, raw] { finishAliveCheck(raw); });
    raw->timer.start(m_rules.timers.aliveCheck);
    m_aliveChecks.push_back(std::move(check));
    for (DoipSimPeer* peer : peers) {
        peer->sendAliveCheck();
    }
}

void DoipGatewaySimulator::aliveAnswered(DoipSimPeer& peer, std::uint16_t tester) {
    if (peer.m_tester != tester) {
        return; // an answer for another tester proves nothing about this one
    }
    std::vector<AliveCheck*> complete;
    for (const auto& check : m_aliveChecks) {
        bool all = true;
        for (std::size_t i = 0; i < check->peers.size(); ++i) {
            if (check->peers[i] == &peer) {
                check->answered[i] = true;
            }
            all = all && check->answered[i];
        }
        if (all) {
            complete.push_back(check.get());
        }
    }
    for (AliveCheck* check : complete) {
        finishAliveCheck(check);
    }
}

void DoipGatewaySimulator::finishAliveCheck(AliveCheck* check) {
    const auto found = std::find_if(m_aliveChecks.begin(), m_aliveChecks.end(),
                                    [check](const auto& owned) { return owned.get() == check; });
    if (found == m_aliveChecks.end()) {
        return;
    }
    const std::unique_ptr<AliveCheck> owned = std::move(*found);
    m_aliveChecks.erase(found);
    bool freed = false;
    for (std::size_t i = 0; i < owned->peers.size(); ++i) {
        const QPointer<DoipSimPeer>& peer = owned->peers[i];
        if (!peer || !peer->isOpen()) {
            freed = true; // closed meanwhile: its place is free as well
        } else if (!owned->answered[i]) {
            peer->closeAbruptly();
            freed = true;
        }
    }
    owned->verdict(freed);
}

void DoipGatewaySimulator::respond(std::uint16_t target, const QByteArray& request, SimUdsAnswer answer) {
    m_ecus.try_emplace(target, true);
    m_answers[{target, request}] = std::move(answer);
}

void DoipGatewaySimulator::answerRequest(DoipSimPeer& peer, DoipMessageAddresses request, const QByteArray& uds) {
    if (m_onRequest && m_onRequest(peer, request, uds)) {
        return;
    }
    const DoipMessageAddresses reply = request.answer();
    const auto ecu = m_ecus.find(request.target);
    if (request.target != m_gatewayAddress && ecu == m_ecus.end()) {
        peer.sendAck(false, reply, kUnknownTarget);
        return;
    }
    if (ecu != m_ecus.end() && !ecu->second) {
        peer.sendAck(false, reply, kTargetUnreachable);
        return;
    }
    if (static_cast<std::uint64_t>(uds.size()) > m_rules.ecuBufferSize) {
        peer.sendAck(false, reply, kMessageTooLarge);
        return;
    }
    answerUds(peer, request, uds);
}

void DoipGatewaySimulator::answerUds(DoipSimPeer& peer, DoipMessageAddresses request, const QByteArray& uds) {
    const std::uint16_t target = request.target;
    const DoipMessageAddresses reply = request.answer();
    switch (m_ackMode) {
    case AckMode::positive:
        peer.sendAck(true, reply, m_ackCode);
        break;
    case AckMode::negative:
        peer.sendAck(false, reply, m_ackCode);
        return;
    case AckMode::none:
        break;
    }
    const bool read = uds[0] == kReadService;
    if (read && (uds.size() < 3 || uds.size() % 2 == 0)) {
        peer.sendDiagnostic(reply, negativeRead(kIncorrectLength)); // not a list of whole DIDs
        return;
    }
    const auto found = m_answers.find({target, uds});
    SimUdsAnswer answer;
    if (found != m_answers.end()) {
        answer = found->second;
    } else if (read && uds.size() > 3) {
        answer = multipleDidAnswer(target, uds);
    } else {
        const char service = uds[0];
        const char code = read ? kRequestOutOfRange : 0x11; // service not supported
        peer.sendDiagnostic(reply, QByteArray("\x7F", 1) + service + code);
        return;
    }
    const QByteArray pending = QByteArray("\x7F", 1) + uds[0] + '\x78';
    const QPointer<DoipSimPeer> guard(&peer);
    for (int i = 0; i <= answer.pendings; ++i) {
        const QByteArray bytes = i < answer.pendings ? pending : answer.response;
        const auto due = answer.delay + answer.pendingInterval * i;
        if (due.count() == 0) {
            peer.sendDiagnostic(reply, bytes);
        } else {
            QTimer::singleShot(due, &peer, [guard, reply, bytes] {
                if (guard) {
                    guard->sendDiagnostic(reply, bytes);
                }
            });
        }
    }
}

SimUdsAnswer DoipGatewaySimulator::multipleDidAnswer(std::uint16_t target, QByteArrayView uds) const {
    SimUdsAnswer combined;
    QByteArray response("\x62", 1);
    for (qsizetype at = 1; at + 2 <= uds.size(); at += 2) {
        const auto found = m_answers.find({target, QByteArray(1, kReadService) + uds.sliced(at, 2).toByteArray()});
        if (found == m_answers.end()) {
            continue; // not supported: left out of the answer
        }
        const SimUdsAnswer& single = found->second;
        if (!isPositiveRead(single.response)) {
            if (byteAt(single.response, 2) == kRequestOutOfRange) {
                continue;
            }
            // Any other refusal of one DID (security access denied, conditions not correct)
            // refuses the whole read.
            combined.response = single.response;
            return combined;
        }
        response.append(single.response.sliced(1));
        combined.pendings = std::max(combined.pendings, single.pendings);
        combined.delay = std::max(combined.delay, single.delay);
        combined.pendingInterval = std::max(combined.pendingInterval, single.pendingInterval);
    }
    if (response.size() == 1) {
        combined = SimUdsAnswer{negativeRead(kRequestOutOfRange)};
    } else if (static_cast<std::uint64_t>(response.size()) > m_rules.ecuBufferSize) {
        combined = SimUdsAnswer{negativeRead(kResponseTooLong)};
    } else {
        combined.response = std::move(response);
    }
    return combined;
}

void DoipGatewaySimulator::loadScenario(const Json& scenario) {
    if (optionalMember(scenario, "gatewayAddress")) {
        m_gatewayAddress = hexMember(scenario, "gatewayAddress");
    }
    if (const auto* routing = optionalObject(scenario, "routing")) {
        if (optionalMember(*routing, "responseCode")) {
            m_routingCode = static_cast<std::uint8_t>(hexMember(*routing, "responseCode", 0xFF));
        }
    }
    if (const auto version = optionalInteger(scenario, "protocolVersion")) {
        if (*version != 2 && *version != 3) {
            throw FormatError("Scenario member \"protocolVersion\" must be 2 or 3.");
        }
        m_protocolVersion = static_cast<int>(*version);
    }
    m_rules.load(scenario);
    if (const auto* ecus = optionalArray(scenario, "ecus")) {
        for (const Json& ecu : *ecus) {
            const std::uint16_t address = hexMember(ecu, "address");
            addEcu(address, optionalBool(ecu, "reachable").value_or(true));
            const auto* dids = optionalArray(ecu, "dids");
            if (!dids) {
                continue;
            }
            for (const Json& did : *dids) {
                const std::uint16_t identifier = hexMember(did, "did");
                QByteArray request("\x22", 1);
                appendU16(request, identifier);
                if (optionalBool(did, "absent").value_or(false)) {
                    if (optionalMember(did, "data") || optionalMember(did, "nrc")) {
                        throw FormatError("Scenario member \"absent\" leaves no room for \"data\" or \"nrc\".");
                    }
                    m_answers.erase({address, request});
                    continue;
                }
                SimUdsAnswer answer;
                if (optionalMember(did, "nrc")) {
                    answer.response = QByteArray("\x7F\x22", 2) + static_cast<char>(hexMember(did, "nrc", 0xFF));
                } else {
                    answer.response = QByteArray("\x62", 1);
                    appendU16(answer.response, identifier);
                    answer.response.append(hexBytesMember(did, "data"));
                }
                answer.pendings = static_cast<int>(optionalInteger(did, "pendings").value_or(0));
                answer.delay = std::chrono::milliseconds(optionalInteger(did, "delayMs").value_or(0));
                answer.pendingInterval = std::chrono::milliseconds(
                    optionalInteger(did, "pendingIntervalMs").value_or(0));
                respond(address, request, answer);
            }
        }
    }
}

} // namespace kelvara::sim
