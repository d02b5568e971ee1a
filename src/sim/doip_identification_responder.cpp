#include "sim/doip_identification_responder.h"

#include "core/error.h"
#include "core/hex.h"
#include "protocol/doip/doip_frame.h"
#include "models/diagnostic_profile.h"

#include <QNetworkDatagram>
#include <QUdpSocket>

namespace kelvara::sim {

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
    QByteArray payload = QByteArray::fromStdString(entity.vin).left(17);
    payload.append(17 - payload.size(), '\0');
    appendU16(payload, entity.logicalAddress);
    payload.append(entity.eid.left(6).leftJustified(6, '\0'));
    payload.append(entity.gid.left(6).leftJustified(6, '\0'));
    payload.append(static_cast<char>(entity.furtherAction));
    if (entity.syncStatus) {
        payload.append(static_cast<char>(*entity.syncStatus));
    }
    return encodeDoipFrame(static_cast<std::uint16_t>(DoipPayloadType::VehicleIdentificationResponse), payload,
                           version);
}

void DoipIdentificationResponder::onReadable() {
    while (m_socket->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = m_socket->receiveDatagram();
        const QByteArray data = datagram.data();
        const bool request = data.size() == kDoipHeaderSize && (byteAt(data, 0) == 2 || byteAt(data, 0) == 3) &&
                             (byteAt(data, 0) ^ byteAt(data, 1)) == 0xFF &&
                             doipU16(data, 2) == static_cast<std::uint16_t>(DoipPayloadType::VehicleIdentificationRequest);
        if (!request) {
            continue;
        }
        ++m_requests;
        for (const SimEntity& entity : m_entities) {
            m_socket->writeDatagram(encode(entity, m_protocolVersion), datagram.senderAddress(),
                                    static_cast<quint16>(datagram.senderPort()));
        }
    }
}

void DoipIdentificationResponder::loadScenario(const Json& scenario) {
    const std::string vin = optionalString(scenario, "vin").value_or("");
    if (const auto version = optionalInteger(scenario, "protocolVersion")) {
        m_protocolVersion = static_cast<int>(*version);
    }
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
