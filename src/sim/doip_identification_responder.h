#pragma once

#include "core/json.h"
#include "sim/sim_gateway_rules.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QUdpSocket;
class QNetworkDatagram;

namespace kelvara::sim {

class DoipGatewaySimulator;

/// The diagnostic power mode that the entity reports.
enum class SimPowerMode : std::uint8_t {
    notReady = 0x00,
    ready = 0x01,
    notSupported = 0x02
};

/// One DoIP entity that answers vehicle identification requests.
struct SimEntity {
    std::string vin{}; ///< 17 characters; padded with zero bytes or cut
    std::uint16_t logicalAddress{0};
    QByteArray eid{QByteArray(6, '\0')};
    QByteArray gid{QByteArray(6, '\0')};
    std::uint8_t furtherAction{0};
    std::optional<std::uint8_t> syncStatus{}; ///< present: the 33-byte form
};

/// The UDP side of the simulated vehicle, checking every header as a strict entity does: a
/// vehicle identification request gets one response per entity, in order, to the sender; one by
/// EID or by VIN only from the entities that match. Entity status and power mode requests are
/// answered; a refused header gets its generic NACK.
class DoipIdentificationResponder : public QObject {
public:
    explicit DoipIdentificationResponder(QObject* parent = nullptr);
    ~DoipIdentificationResponder() override;

    /// Binds to `address`:`port` (0: any free port); false when it cannot.
    bool listen(const QHostAddress& address, quint16 port);
    quint16 port() const;
    void setEntities(std::vector<SimEntity> entities) { m_entities = std::move(entities); }
    void setProtocolVersion(int version) { m_protocolVersion = version; }
    void setPowerMode(SimPowerMode mode) { m_powerMode = mode; }
    /// The gateway whose open connections and limits the entity status reports; none: the
    /// scenario's limits and no connections.
    void reportGateway(const DoipGatewaySimulator* gateway) { m_gateway = gateway; }
    /// Reads "vin", "protocolVersion", "powerMode", "limits" and the "identification" list of a
    /// scenario; FormatError when bad.
    void loadScenario(const Json& scenario);
    /// Vehicle identification requests of every kind that passed the header check.
    int requests() const { return m_requests; }

    /// The identification response datagram of `entity`.
    static QByteArray encode(const SimEntity& entity, int version);

private:
    void onReadable();
    void answer(const QNetworkDatagram& datagram);
    void reply(const QNetworkDatagram& request, std::uint16_t type, const QByteArray& payload);
    /// The entities that a request of `type` with `payload` asks for.
    std::vector<const SimEntity*> addressedEntities(std::uint16_t type, const QByteArray& payload) const;
    QByteArray entityStatus() const;

    std::unique_ptr<QUdpSocket> m_socket;
    std::vector<SimEntity> m_entities;
    int m_protocolVersion{2};
    SimPowerMode m_powerMode{SimPowerMode::ready};
    SimGatewayRules m_rules;
    const DoipGatewaySimulator* m_gateway{nullptr};
    int m_requests{0};
};

} // namespace kelvara::sim
