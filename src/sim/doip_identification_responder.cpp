#include "sim/doip_identification_responder.h"

#include "core/error.h"
#include "core/hex.h"
#include "protocol/doip/doip_frame.h"
#include "models/diagnostic_profile.h"
#include "sim/doip_gateway_simulator.h"
#include "sim/doip_header_check.h"

#include <QNetworkDatagram>
#include <QUdpSocket>

namespace kelvara::sim {
namespace {

constexpr std::uint8_t kNodeTypeGateway = 0x00;
/// A datagram holds at most this much; more is not a DoIP request.
constexpr qint64 kMaxDatagram = 65'535;

QByteArray paddedVin(const std::string& vin) {
    QByteArray bytes = QByteArray::fromStdString(vin).left(17);
    bytes.append(17 - bytes.size(), '\0');
    return bytes;
}

SimPowerMode powerModeNamed(const std::string& name) {
    if (name == "ready") {
        return SimPowerMode::ready;
    }
    if (name == "notReady") {
        return SimPowerMode::notReady;
    }
    if (name == "notSupported") {
        return SimPowerMode::notSupported;
    }
    throw FormatError("Scenario member \"powerMode\" must be \"ready\", \"notReady\" or \"notSupported\".");
}

} // namespace

DoipIdentificationResponder::DoipIdentificationResponder(QObject* parent)
    : QObject(parent), m_socket(std::make_unique<QUdpSocket>()) {
    QObject::connect(m_socket.get(), &QUdpSocket::readyRead, this, [this] { onReadable(); });
}

DoipIdentificationResponder::~DoipIdentificationResponder() = default;

bool DoipIdentificationResponder::listen(const QHostAddress& address, quint16 port) {
    m_socket->close();
    return m_socket->bind(address, port);
}

quint16 DoipIdentificationResponder::port() const {
    return m_socket->localPort();
}

QByteArray DoipIdentificationResponder::encode(const SimEntity& entity, int version) {
    QByteArray payload = paddedVin(entity.vin);
    appendU16(payload, entity.logicalAddress);
    payload.append(entity.eid.left(6).leftJustified(6, '\0'));
    payload.append(entity.gid.left(6).leftJustified(6, '\0'));
    payload.append(static_cast<char>(entity.furtherAction));
    if (entity.syncStatus) {
        payload.append(static_cast<char>(*entity.syncStatus));
    }
    return encodeDoipFrame(wireType(DoipPayloadType::VehicleIdentificationResponse), payload, version);
}

void DoipIdentificationResponder::onReadable() {
    while (m_socket->hasPendingDatagrams()) {
        answer(m_socket->receiveDatagram(kMaxDatagram));
    }
}

void DoipIdentificationResponder::answer(const QNetworkDatagram& datagram) {
    const QByteArray data = datagram.data();
    if (data.size() < kDoipHeaderSize) {
        return; // not even a header: nothing to answer
    }
    auto nack = checkDoipHeader(data, SimTransport::udp, m_rules.headerLimits(m_protocolVersion));
    if (!nack && static_cast<std::uint32_t>(data.size() - kDoipHeaderSize) != declaredPayloadLength(data)) {
        nack = SimHeaderNack::invalidPayloadLength; // the header must describe the whole datagram
    }
    if (nack) {
        reply(datagram, wireType(DoipPayloadType::GenericNack), QByteArray(1, static_cast<char>(*nack)));
        return;
    }
    const std::uint16_t type = doipU16(data, 2);
    const QByteArray payload = data.mid(kDoipHeaderSize);
    if (type == kEntityStatusRequest) {
        reply(datagram, kEntityStatusResponse, entityStatus());
        return;
    }
    if (type == kPowerModeRequest) {
        reply(datagram, kPowerModeResponse, QByteArray(1, static_cast<char>(m_powerMode)));
        return;
    }
    ++m_requests;
    for (const SimEntity* entity : addressedEntities(type, payload)) {
        m_socket->writeDatagram(encode(*entity, m_protocolVersion), datagram.senderAddress(),
                                static_cast<quint16>(datagram.senderPort()));
    }
}

void DoipIdentificationResponder::reply(const QNetworkDatagram& request, std::uint16_t type,
                                        const QByteArray& payload) {
    m_socket->writeDatagram(encodeDoipFrame(type, payload, m_protocolVersion), request.senderAddress(),
                            static_cast<quint16>(request.senderPort()));
}

std::vector<const SimEntity*> DoipIdentificationResponder::addressedEntities(std::uint16_t type,
                                                                             const QByteArray& payload) const {
    std::vector<const SimEntity*> addressed;
    for (const SimEntity& entity : m_entities) {
        const bool match = type == kIdentificationByEid   ? entity.eid.left(6).leftJustified(6, '\0') == payload
                           : type == kIdentificationByVin ? paddedVin(entity.vin) == payload
                                                          : true;
        if (match) {
            addressed.push_back(&entity);
        }
    }
    return addressed;
}

QByteArray DoipIdentificationResponder::entityStatus() const {
    const SimGatewayRules& rules = m_gateway ? m_gateway->rules() : m_rules;
    const int open = m_gateway ? m_gateway->openConnections() : 0;
    QByteArray payload;
    payload.append(static_cast<char>(kNodeTypeGateway));
    payload.append(static_cast<char>(rules.maxSockets));
    payload.append(static_cast<char>(std::min(open, 255)));
    appendU16(payload, static_cast<std::uint16_t>(rules.maxDataSize >> 16));
    appendU16(payload, static_cast<std::uint16_t>(rules.maxDataSize & 0xFFFF));
    return payload;
}

void DoipIdentificationResponder::loadScenario(const Json& scenario) {
    const std::string vin = optionalString(scenario, "vin").value_or("");
    if (const auto version = optionalInteger(scenario, "protocolVersion")) {
        m_protocolVersion = static_cast<int>(*version);
    }
    if (const auto mode = optionalString(scenario, "powerMode")) {
        m_powerMode = powerModeNamed(*mode);
    }
    m_rules.load(scenario);
    std::vector<SimEntity> entities;
    if (const auto* list = optionalArray(scenario, "identification")) {
        for (const Json& item : *list) {
            SimEntity entity;
            entity.vin = optionalString(item, "vin").value_or(vin);
            const auto address = parseHexAddress(requireMember(item, "logicalAddress"));
            if (!address) {
                throw FormatError("Scenario identification needs a logical address.");
            }
            entity.logicalAddress = static_cast<std::uint16_t>(*address);
            for (const auto& [key, field] : {std::pair{"eid", &entity.eid}, std::pair{"gid", &entity.gid}}) {
                if (const auto text = optionalString(item, key)) {
                    const auto bytes = parseHexBytes(*text);
                    if (!bytes || bytes->size() != 6) {
                        throw FormatError(std::string("Scenario identification ") + key + " must be six bytes.");
                    }
                    *field = *bytes;
                }
            }
            entity.furtherAction = static_cast<std::uint8_t>(optionalInteger(item, "furtherAction").value_or(0));
            if (const auto sync = optionalInteger(item, "syncStatus")) {
                entity.syncStatus = static_cast<std::uint8_t>(*sync);
            }
            entities.push_back(std::move(entity));
        }
    }
    m_entities = std::move(entities);
}

} // namespace kelvara::sim
