#include "sim/doip_sim_peer.h"

#include "core/hex.h"
#include "protocol/doip/doip_frame.h"
#include "sim/doip_gateway_simulator.h"
#include "sim/doip_header_check.h"

#include <QTcpSocket>

#include <algorithm>

namespace kelvara::sim {
namespace {

/// Bytes the socket buffers before the gateway has read them: a flood waits in the kernel.
constexpr qint64 kReadBufferSize = 64 * 1024;

constexpr std::uint8_t kNackInvalidSource = 0x02;

} // namespace

DoipSimPeer::DoipSimPeer(DoipGatewaySimulator& gateway, QTcpSocket* socket)
    : QObject(&gateway), m_gateway(gateway), m_socket(socket) {
    socket->setParent(this);
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    socket->setReadBufferSize(kReadBufferSize);
    QObject::connect(socket, &QIODevice::readyRead, this, [this] { onReadable(); });
    QObject::connect(socket, &QAbstractSocket::disconnected, this, [this] { deleteLater(); });
    m_inactivity.setSingleShot(true);
    QObject::connect(&m_inactivity, &QTimer::timeout, this, [this] { closeGracefully(); });
    m_inactivity.start(gateway.rules().timers.initialInactivity);
}

DoipSimPeer::~DoipSimPeer() = default;

bool DoipSimPeer::isOpen() const {
    return m_socket && m_socket->state() == QAbstractSocket::ConnectedState;
}

void DoipSimPeer::sendFrame(std::uint16_t frameType, QByteArrayView payload, std::optional<int> version) {
    write(encodeDoipFrame(frameType, payload, version.value_or(m_gateway.protocolVersion())));
}

void DoipSimPeer::sendDiagnostic(DoipMessageAddresses addresses, QByteArrayView uds) {
    QByteArray payload;
    payload.reserve(4 + uds.size());
    appendU16(payload, addresses.source);
    appendU16(payload, addresses.target);
    payload.append(uds);
    sendFrame(wireType(DoipPayloadType::DiagnosticMessage), payload);
}

void DoipSimPeer::sendAck(bool positive, DoipMessageAddresses addresses, std::uint8_t code) {
    QByteArray payload;
    appendU16(payload, addresses.source);
    appendU16(payload, addresses.target);
    payload.append(static_cast<char>(code));
    sendFrame(wireType(positive ? DoipPayloadType::DiagnosticAck : DoipPayloadType::DiagnosticNack), payload);
}

void DoipSimPeer::sendRaw(const QByteArray& bytes) {
    write(bytes);
}

void DoipSimPeer::sendAliveCheck() {
    sendFrame(wireType(DoipPayloadType::AliveCheckRequest), {});
}

void DoipSimPeer::closeAbruptly() {
    m_closing = true;
    m_inactivity.stop();
    if (m_socket) {
        m_socket->abort();
    }
    deleteLater();
}

void DoipSimPeer::closeGracefully() {
    m_closing = true;
    m_inactivity.stop();
    if (!m_socket) {
        return;
    }
    if (!m_pendingBytes.isEmpty()) {
        m_closeWhenDrained = true;
        return;
    }
    m_socket->disconnectFromHost();
}

void DoipSimPeer::write(const QByteArray& bytes) {
    if (!m_socket) {
        return;
    }
    restartInactivity();
    if (m_gateway.chunking() == SimChunking::whole && m_pendingBytes.isEmpty()) {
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
        if (m_socket && m_closeWhenDrained) {
            m_socket->disconnectFromHost();
        }
        return;
    }
    m_socket->write(m_pendingBytes.left(1));
    m_socket->flush();
    m_pendingBytes.remove(0, 1);
    QTimer::singleShot(1, this, [this] { writeNextByte(); });
}

void DoipSimPeer::restartInactivity() {
    // Before activation only the initial timer runs; traffic does not extend it.
    if (m_tester && !m_closing) {
        m_inactivity.start(m_gateway.rules().timers.generalInactivity);
    }
}

void DoipSimPeer::activate(std::uint16_t tester) {
    m_tester = tester;
    restartInactivity();
}

void DoipSimPeer::resume() {
    m_held = false;
    onReadable();
}

bool DoipSimPeer::dropDiscarded() {
    const auto dropped = static_cast<qsizetype>(
        std::min<std::uint64_t>(m_discard, static_cast<std::uint64_t>(m_buffer.size())));
    m_buffer.remove(0, dropped);
    m_discard -= static_cast<std::uint64_t>(dropped);
    return m_discard == 0;
}

void DoipSimPeer::onReadable() {
    if (!m_socket || m_held) {
        return;
    }
    if (m_closing) {
        m_socket->readAll();
        return;
    }
    m_buffer.append(m_socket->readAll());
    restartInactivity();
    while (!m_held && !m_closing && m_socket) {
        if (!dropDiscarded() || m_buffer.size() < kDoipHeaderSize) {
            return;
        }
        const auto nack = checkDoipHeader(m_buffer, SimTransport::tcp,
                                          m_gateway.rules().headerLimits(m_gateway.protocolVersion()));
        if (nack) {
            refuseHeader(*nack);
            continue;
        }
        const std::uint32_t length = declaredPayloadLength(m_buffer);
        if (m_buffer.size() < kDoipHeaderSize + static_cast<qsizetype>(length)) {
            return;
        }
        SimFrame frame{doipU16(m_buffer, 2), m_buffer.mid(kDoipHeaderSize, length)};
        m_buffer.remove(0, kDoipHeaderSize + length);
        handleFrame(frame);
    }
}

void DoipSimPeer::refuseHeader(SimHeaderNack nack) {
    sendFrame(wireType(DoipPayloadType::GenericNack), QByteArray(1, static_cast<char>(nack)));
    if (closesConnection(nack)) {
        m_buffer.clear();
        closeGracefully();
        return;
    }
    m_discard = declaredPayloadLength(m_buffer);
    m_buffer.remove(0, kDoipHeaderSize);
}

void DoipSimPeer::handleFrame(const SimFrame& frame) {
    m_gateway.record(frame);
    switch (static_cast<DoipPayloadType>(frame.type)) {
    case DoipPayloadType::RoutingActivationRequest:
        m_gateway.answerRouting(*this, frame);
        break;
    case DoipPayloadType::DiagnosticMessage:
        handleDiagnostic(frame);
        break;
    case DoipPayloadType::AliveCheckResponse:
        m_gateway.aliveAnswered(*this, doipU16(frame.payload, 0));
        break;
    default:
        break;
    }
}

void DoipSimPeer::handleDiagnostic(const SimFrame& frame) {
    const DoipMessageAddresses request{.source = doipU16(frame.payload, 0), .target = doipU16(frame.payload, 2)};
    if (m_tester != request.source) {
        // Nothing is routed for a tester that did not activate routing on this connection.
        sendAck(false, request.answer(), kNackInvalidSource);
        closeGracefully();
        return;
    }
    m_gateway.answerRequest(*this, request, frame.payload.mid(4));
}

} // namespace kelvara::sim
