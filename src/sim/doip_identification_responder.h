#pragma once

#include "core/json.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QUdpSocket;

namespace kelvara::sim {

/// One DoIP entity that answers vehicle identification requests.
struct SimEntity {
    std::string vin{};                 ///< 17 characters; padded with zero bytes or cut
    std::uint16_t logicalAddress{0};
    QByteArray eid{QByteArray(6, '\0')};
    QByteArray gid{QByteArray(6, '\0')};
    std::uint8_t furtherAction{0};
    std::optional<std::uint8_t> syncStatus{}; ///< present: the 33-byte form
};

/// Answers every UDP vehicle identification request (type 0x0001) with one identification
/// response per entity, in order, to the sender.
class DoipIdentificationResponder : public QObject {
public:
    explicit DoipIdentificationResponder(QObject* parent = nullptr);
    ~DoipIdentificationResponder() override;

    /// Binds to `address`:`port` (0: any free port); false when it cannot.
    bool listen(const QHostAddress& address, quint16 port);
    quint16 port() const;
    void setEntities(std::vector<SimEntity> entities) { m_entities = std::move(entities); }
    void setProtocolVersion(int version) { m_protocolVersion = version; }
    /// Reads "vin", "protocolVersion" and the "identification" list of a scenario.
    void loadScenario(const Json& scenario);
    int requests() const { return m_requests; }

    /// The identification response datagram of `entity`.
    static QByteArray encode(const SimEntity& entity, int version);

private:
    void onReadable();

    std::unique_ptr<QUdpSocket> m_socket;
    std::vector<SimEntity> m_entities;
    int m_protocolVersion{2};
    int m_requests{0};
};

} // namespace kelvara::sim
