#include "sim/doip_gateway_simulator.h"

#include "core/error.h"
#include "core/hex.h"
#include "protocol/doip/doip_frame.h"
#include "models/diagnostic_profile.h"

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace kelvara::sim {
namespace {

constexpr std::uint16_t kTester = 0x0E80;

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

std::uint16_t type(DoipPayloadType value) {
    return static_cast<std::uint16_t>(value);
}

QByteArray hexField(const Json& object, std::string_view key) {
    const auto bytes = parseHexBytes(requireString(object, key));
    if (!bytes) {
        throw FormatError("Scenario member \"" + std::string(key) + "\" is not hexadecimal bytes.");
    }
    return *bytes;
}

std::uint16_t addressField(const Json& object, std::string_view key, std::int64_t maximum = 0xFFFF) {
    const auto value = parseHexAddress(requireMember(object, key), maximum);
    if (!value) {
        throw FormatError("Scenario member \"" + std::string(key) + "\" is empty.");
    }
    return static_cast<std::uint16_t>(*value);
}

} // namespace

DoipSimPeer::DoipSimPeer(DoipGatewaySimulator& gateway, QTcpSocket* socket)
    : QObject(&gateway), m_gateway(gateway), m_socket(socket) {
    socket->setParent(this);
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    QObject::connect(socket, &QIODevice::readyRead, this, [this] { onReadable(); });
    QObject::connect(socket, &QAbstractSocket::disconnected, this, [this] { deleteLater(); });
}

DoipSimPeer::~DoipSimPeer() = default;

bool DoipSimPeer::isOpen() const {
    return m_socket && m_socket->state() == QAbstractSocket::ConnectedState;
}

void DoipSimPeer::sendFrame(std::uint16_t frameType, QByteArrayView payload, std::optional<int> version) {
    write(encodeDoipFrame(frameType, payload, version.value_or(m_gateway.m_protocolVersion)));
}

void DoipSimPeer::sendDiagnostic(std::uint16_t source, std::uint16_t target, QByteArrayView uds) {
    QByteArray payload;
    payload.reserve(4 + uds.size());
    appendU16(payload, source);
    appendU16(payload, target);
    payload.append(uds);
    sendFrame(type(DoipPayloadType::DiagnosticMessage), payload);
}

void DoipSimPeer::sendAck(bool positive, std::uint16_t source, std::uint16_t target, std::uint8_t code) {
    QByteArray payload;
    appendU16(payload, source);
    appendU16(payload, target);
    payload.append(static_cast<char>(code));
    sendFrame(type(positive ? DoipPayloadType::DiagnosticAck : DoipPayloadType::DiagnosticNack), payload);
}

void DoipSimPeer::sendRaw(const QByteArray& bytes) {
    write(bytes);
}

void DoipSimPeer::closeAbruptly() {
    if (m_socket) {
        m_socket->abort();
    }
    deleteLater();
}

void DoipSimPeer::write(const QByteArray& bytes) {
    if (!m_socket) {
        return;
    }
    if (m_gateway.m_chunking == SimChunking::whole && m_pendingBytes.isEmpty()) {
        m_socket->write(bytes);
        return;
    }
    m_pendingBytes.append(bytes);
    if (!m_drip) {
        m_drip = true;
        QTimer::singleShot(1, this, [this] { writeNextByte(); });
    }
}

void DoipSimPeer::writeNextByte() {
    if (!m_socket || m_pendingBytes.isEmpty()) {
        m_drip = false;
        return;
    }
    m_socket->write(m_pendingBytes.left(1));
    m_socket->flush();
    m_pendingBytes.remove(0, 1);
    QTimer::singleShot(1, this, [this] { writeNextByte(); });
}

void DoipSimPeer::onReadable() {
    if (!m_socket) {
        return;
    }
    m_buffer.append(m_socket->readAll());
    while (m_buffer.size() >= kDoipHeaderSize) {
        const std::uint32_t length = (static_cast<std::uint32_t>(doipU16(m_buffer, 4)) << 16) | doipU16(m_buffer, 6);
        if (length > kMaxDoipPayload) {
            closeAbruptly();
            return;
        }
        if (m_buffer.size() < kDoipHeaderSize + static_cast<qsizetype>(length)) {
            return;
        }
        SimFrame frame{doipU16(m_buffer, 2), m_buffer.mid(kDoipHeaderSize, length)};
        m_buffer.remove(0, kDoipHeaderSize + length);
        handleFrame(frame);
        if (!m_socket) {
            return;
        }
    }
}

void DoipSimPeer::handleFrame(const SimFrame& frame) {
    m_gateway.m_received.push_back(frame);
    switch (static_cast<DoipPayloadType>(frame.type)) {
    case DoipPayloadType::RoutingActivationRequest:
        m_gateway.answerRouting(*this, frame);
        break;
    case DoipPayloadType::DiagnosticMessage:
        handleDiagnostic(frame);
        break;
    default:
        break;
    }
}

void DoipSimPeer::handleDiagnostic(const SimFrame& frame) {
    if (frame.payload.size() < 5) {
        return;
    }
    const std::uint16_t source = doipU16(frame.payload, 0);
    const std::uint16_t target = doipU16(frame.payload, 2);
    const QByteArray uds = frame.payload.mid(4);
    if (m_gateway.m_onRequest && m_gateway.m_onRequest(*this, source, target, uds)) {
        return;
    }
    m_gateway.answerRequest(*this, source, target, uds);
}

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

void DoipGatewaySimulator::accept(QTcpSocket* socket) {
    ++m_connections;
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

int DoipGatewaySimulator::receivedOfType(std::uint16_t frameType) const {
    int count = 0;
    for (const auto& frame : m_received) {
        count += frame.type == frameType ? 1 : 0;
    }
    return count;
}

void DoipGatewaySimulator::answerRouting(DoipSimPeer& peer, const SimFrame& frame) {
    if (m_onRoutingRequest) {
        m_onRoutingRequest(peer);
    }
    if (!m_answerRouting || frame.payload.size() < 2) {
        return;
    }
    QByteArray payload;
    appendU16(payload, m_routingTester.value_or(doipU16(frame.payload, 0)));
    appendU16(payload, m_gatewayAddress);
    payload.append(static_cast<char>(m_routingCode));
    payload.append(4, '\0');
    payload.resize(std::max(0, m_routingPayloadSize), '\0');
    peer.sendFrame(type(DoipPayloadType::RoutingActivationResponse), payload);
    if (m_routingCode == 0x10 && m_afterRouting) {
        m_afterRouting(peer);
    }
}

void DoipGatewaySimulator::respond(std::uint16_t target, const QByteArray& request, SimUdsAnswer answer) {
    m_answers[{target, request}] = std::move(answer);
}

void DoipGatewaySimulator::answerRequest(DoipSimPeer& peer, std::uint16_t tester, std::uint16_t target,
                                         const QByteArray& uds) {
    switch (m_ackMode) {
    case AckMode::positive:
        peer.sendAck(true, target, tester, m_ackCode);
        break;
    case AckMode::negative:
        peer.sendAck(false, target, tester, m_ackCode);
        return;
    case AckMode::none:
        break;
    }
    const auto found = m_answers.find({target, uds});
    if (found == m_answers.end()) {
        const char service = uds.isEmpty() ? '\0' : uds[0];
        const char code = service == 0x22 ? 0x31 : 0x11; // request out of range / service not supported
        peer.sendDiagnostic(target, tester, QByteArray("\x7F", 1) + service + code);
        return;
    }
    const SimUdsAnswer& answer = found->second;
    const QByteArray pending = QByteArray("\x7F", 1) + uds[0] + '\x78';
    const QPointer<DoipSimPeer> guard(&peer);
    for (int i = 0; i <= answer.pendings; ++i) {
        const QByteArray bytes = i < answer.pendings ? pending : answer.response;
        const auto due = answer.delay + answer.pendingInterval * i;
        if (due.count() == 0) {
            peer.sendDiagnostic(target, tester, bytes);
        } else {
            QTimer::singleShot(due, &peer, [guard, target, tester, bytes] {
                if (guard) {
                    guard->sendDiagnostic(target, tester, bytes);
                }
            });
        }
    }
}

void DoipGatewaySimulator::loadScenario(const Json& scenario) {
    if (optionalMember(scenario, "gatewayAddress")) {
        m_gatewayAddress = addressField(scenario, "gatewayAddress");
    }
    if (const auto* routing = optionalObject(scenario, "routing")) {
        if (optionalMember(*routing, "responseCode")) {
            m_routingCode = static_cast<std::uint8_t>(addressField(*routing, "responseCode", 0xFF));
        }
    }
    if (const auto version = optionalInteger(scenario, "protocolVersion")) {
        m_protocolVersion = static_cast<int>(*version);
    }
    if (const auto* ecus = optionalArray(scenario, "ecus")) {
        for (const Json& ecu : *ecus) {
            const std::uint16_t address = addressField(ecu, "address");
            for (const Json& did : requireArray(ecu, "dids")) {
                const std::uint16_t identifier = addressField(did, "did");
                QByteArray request("\x22", 1);
                appendU16(request, identifier);
                SimUdsAnswer answer;
                if (optionalMember(did, "nrc")) {
                    answer.response = QByteArray("\x7F\x22", 2) + static_cast<char>(addressField(did, "nrc", 0xFF));
                } else {
                    answer.response = QByteArray("\x62", 1);
                    appendU16(answer.response, identifier);
                    answer.response.append(hexField(did, "data"));
                }
                answer.pendings = static_cast<int>(optionalInteger(did, "pendings").value_or(0));
                answer.delay = std::chrono::milliseconds(optionalInteger(did, "delayMs").value_or(0));
                answer.pendingInterval = std::chrono::milliseconds(optionalInteger(did, "pendingIntervalMs").value_or(0));
                respond(address, request, answer);
            }
        }
    }
}

} // namespace kelvara::sim
