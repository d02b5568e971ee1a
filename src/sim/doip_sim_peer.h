#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <cstdint>
#include <optional>

class QTcpSocket;

namespace kelvara::sim {

class DoipGatewaySimulator;
struct SimFrame;
enum class SimHeaderNack : std::uint8_t;

/// The logical addresses of one diagnostic message: who sent it and to whom.
struct DoipMessageAddresses {
    std::uint16_t source{0};
    std::uint16_t target{0};
    /// The addresses of the answer: back from this message's target to its source.
    DoipMessageAddresses answer() const { return {.source = target, .target = source}; }
};

/// One accepted connection of the simulator: it checks every frame as a strict gateway does, keeps
/// the tester that activated routing on it and its inactivity timer. Tests script it through the
/// gateway's hooks.
class DoipSimPeer : public QObject {
public:
    DoipSimPeer(DoipGatewaySimulator& gateway, QTcpSocket* socket);
    ~DoipSimPeer() override;

    /// A DoIP frame with the simulator's protocol version (or `version`).
    void sendFrame(std::uint16_t type, QByteArrayView payload, std::optional<int> version = {});
    /// A diagnostic message (0x8001) with these addresses.
    void sendDiagnostic(DoipMessageAddresses addresses, QByteArrayView uds);
    /// An acknowledgement (0x8002 when `positive`, else 0x8003) with these addresses.
    void sendAck(bool positive, DoipMessageAddresses addresses, std::uint8_t code);
    /// Bytes as they stand: bad headers, merged frames, floods.
    void sendRaw(const QByteArray& bytes);
    /// Closes the connection at once without a goodbye.
    void closeAbruptly();
    /// Closes the connection once everything written has gone out, as the gateway does after a
    /// refusal; later input is ignored.
    void closeGracefully();
    bool isOpen() const;

    /// The tester whose routing is active on this connection.
    std::optional<std::uint16_t> activeTester() const { return m_tester; }

private:
    friend class DoipGatewaySimulator;

    void onReadable();
    /// Drops what is left of a refused payload; false while more is due.
    bool dropDiscarded();
    void refuseHeader(SimHeaderNack nack);
    void handleFrame(const SimFrame& frame);
    void handleDiagnostic(const SimFrame& frame);
    void activate(std::uint16_t tester);
    /// Stops reading while the gateway decides this connection's activation; resume reads on.
    void hold() { m_held = true; }
    void resume();
    void sendAliveCheck();
    void restartInactivity();
    void write(const QByteArray& bytes);
    void writeNextByte();

    DoipGatewaySimulator& m_gateway;
    QPointer<QTcpSocket> m_socket;
    QByteArray m_buffer;
    std::uint64_t m_discard{0};
    QByteArray m_pendingBytes;
    bool m_drip{false};
    bool m_held{false};
    bool m_closing{false};
    bool m_closeWhenDrained{false};
    std::optional<std::uint16_t> m_tester;
    QTimer m_inactivity;
};

} // namespace kelvara::sim
