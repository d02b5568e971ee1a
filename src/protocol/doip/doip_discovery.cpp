#include "protocol/doip/doip_client.h"

#include "core/clock.h"
#include "core/hex.h"
#include "core/scope_exit.h"
#include "core/text.h"
#include "core/utc_time.h"
#include "platform/ipv4_text.h"
#include "protocol/doip/vehicle_socket.h"

#include <QHostAddress>
#include <QUdpSocket>

#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

namespace kelvara {
namespace {

/// Datagrams read in one turn of the event loop: more than a socket's receive buffer holds of small
/// ones (its default 208 KiB at a few hundred bytes of kernel accounting each), so a turn reads
/// what was waiting when it began, while a flood that never lets up cannot hold off the wait's end.
constexpr int kDatagramsPerTurn = 4096;
/// A UDP datagram's largest payload: a longer one would be cut short in the log.
constexpr qint64 kMaxDatagramSize = 65535;
/// Bytes of received datagrams written out as hex in one discovery's log; the rest are counted.
constexpr std::size_t kLoggedDatagramBytes = 4 * 1024;

bool isVinCharacter(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z' && c != 'I' && c != 'O' && c != 'Q');
}

/// Who sent a recorded reply, kept beside it so that a repeat is told apart without text.
struct ReplySender {
    quint32 address{0};
    quint16 port{0};
};

/// One discovery's socket and records; shared with the socket callbacks and the cancel callback,
/// which may outlive the coroutine's frame by a turn of the loop.
struct DiscoveryState : std::enable_shared_from_this<DiscoveryState> {
    LogSink log;
    bool cancelled{false};
    std::unique_ptr<QUdpSocket> socket;
    std::vector<DoipVehicle> records;
    std::vector<ReplySender> senders; ///< of `records`, in their order
    std::map<std::string, std::size_t> positions;
    QByteArray datagram = QByteArray(kMaxDatagramSize, Qt::Uninitialized); ///< read into, one at a time
    std::size_t dropped{0};
    std::size_t repeats{0};
    std::size_t loggedBytes{0};
    std::size_t unloggedDatagrams{0};
    bool continuationPosted{false};

    void write(const std::string& text) const {
        if (log) {
            log(formatIso8601(utcNow()) + " " + text);
        }
    }
    void closeSocket() {
        if (socket) {
            socket->disconnect();
            socket->close();
            socket.release()->deleteLater(); // the close may come from one of its own signals
        }
    }
    bool datagramWaiting() const { return socket && socket->hasPendingDatagrams(); }
    /// Reads the socket dry, at most kDatagramsPerTurn datagrams; whether more are waiting.
    bool readOneTurn() {
        for (int read = 0; read < kDatagramsPerTurn && datagramWaiting(); ++read) {
            QHostAddress sender;
            quint16 senderPort = 0;
            const qint64 size = socket->readDatagram(datagram.data(), datagram.size(), &sender, &senderPort);
            if (size >= 0) {
                readDatagram(QByteArrayView(datagram.constData(), size), sender, senderPort);
            }
        }
        return datagramWaiting();
    }
    /// Reads what is waiting; what is left after one turn's worth is read on the next turn of the
    /// loop, so that the wait's end is not held off by a flood.
    void readDatagrams() {
        if (readOneTurn()) {
            postContinuation();
        }
    }
    /// Reads one turn's worth of what is still waiting when the wait ends, and says what the log
    /// left out and what was dropped.
    void readLastDatagrams() {
        readOneTurn();
        if (unloggedDatagrams > 0) {
            write("Discovery received " + std::to_string(unloggedDatagrams) +
                  " more datagrams than its log holds; they were read but not written out.");
        }
        if (repeats > 0) {
            write("Discovery dropped " + std::to_string(repeats) + " repeats of replies it had already recorded.");
        }
        if (dropped > 0) {
            write("Discovery keeps the first " + std::to_string(DoipClient::kMaxDiscoveryRecords) +
                  " replies; it dropped " + std::to_string(dropped) + " further new replies.");
        }
    }
    void postContinuation() {
        if (std::exchange(continuationPosted, true) || !socket) {
            return;
        }
        QMetaObject::invokeMethod(
            socket.get(),
            [weak = weak_from_this()] {
                if (const auto self = weak.lock()) {
                    self->continuationPosted = false;
                    self->readDatagrams();
                }
            },
            Qt::QueuedConnection);
    }
    /// Whether `data` from `sender` is byte for byte a reply already recorded from it: a responder
    /// repeating itself costs a comparison, neither a log line nor a parse.
    bool isRecordedRepeat(QByteArrayView data, const ReplySender& sender) const {
        for (std::size_t i = 0; i < records.size(); ++i) {
            if (senders[i].port == sender.port && senders[i].address == sender.address && records[i].raw == data) {
                return true;
            }
        }
        return false;
    }
    void readDatagram(QByteArrayView data, const QHostAddress& senderAddress, quint16 senderPort) {
        const ReplySender from{senderAddress.toIPv4Address(), senderPort};
        if (isRecordedRepeat(data, from)) {
            ++repeats;
            return;
        }
        const std::string sender = senderAddress.toString().toStdString();
        const bool logged = loggedBytes + static_cast<std::size_t>(data.size()) <= kLoggedDatagramBytes;
        if (logged) {
            loggedBytes += static_cast<std::size_t>(data.size());
            write("UDP RX " + sender + ":" + std::to_string(senderPort) + " " + spacedHex(data));
        } else {
            ++unloggedDatagrams;
        }
        auto vehicle = DoipClient::parseIdentification(data, sender, senderPort);
        if (!vehicle) {
            if (logged) {
                write("Ignored non-identification datagram.");
            }
            return;
        }
        const std::string key = sender + ":" + std::to_string(vehicle->logicalAddress) + ":" + vehicle->vin;
        const auto found = positions.find(key);
        if (found != positions.end()) {
            records[found->second] = std::move(*vehicle);
            senders[found->second] = from;
        } else if (records.size() < DoipClient::kMaxDiscoveryRecords) {
            positions.emplace(key, records.size());
            records.push_back(std::move(*vehicle));
            senders.push_back(from);
        } else {
            ++dropped;
        }
    }
};

} // namespace

std::optional<DoipVehicle> DoipClient::parseIdentification(QByteArrayView datagram, const std::string& senderIp,
                                                           int senderPort) {
    if (datagram.size() < kDoipHeaderSize) {
        return std::nullopt;
    }
    const std::uint8_t version = byteAt(datagram, 0);
    if ((version != 2 && version != 3) || (version ^ byteAt(datagram, 1)) != 0xFF ||
        doipU16(datagram, 2) != static_cast<std::uint16_t>(DoipPayloadType::VehicleIdentificationResponse)) {
        return std::nullopt;
    }
    const std::uint32_t length = (static_cast<std::uint32_t>(doipU16(datagram, 4)) << 16) | doipU16(datagram, 6);
    if ((length != 32 && length != 33) || datagram.size() != kDoipHeaderSize + static_cast<qsizetype>(length)) {
        return std::nullopt;
    }
    const QByteArrayView payload = datagram.sliced(kDoipHeaderSize);
    const std::string vin(payload.data(), 17);
    const bool validVin = std::all_of(vin.begin(), vin.end(), isVinCharacter);
    DoipVehicle vehicle;
    vehicle.ip = senderIp;
    vehicle.port = senderPort;
    vehicle.vin = validVin ? vin : std::string();
    vehicle.logicalAddress = doipU16(payload, 17);
    vehicle.eid = spacedHex(payload.sliced(19, 6));
    vehicle.gid = spacedHex(payload.sliced(25, 6));
    vehicle.furtherAction = byteAt(payload, 31);
    vehicle.protocolVersion = version;
    vehicle.raw = datagram.toByteArray();
    return vehicle;
}

QCoro::Task<std::vector<DoipVehicle>> DoipClient::discover(CancelSignal cancel, std::vector<std::string> destinations,
                                                           LogSink log, std::string sourceIp, int port,
                                                           int protocolVersion, DoipSeconds timeout) {
    if (trimmed(sourceIp).empty()) {
        throw DoipException("Select an assigned source IPv4 address for discovery.", ErrorReason::adapterSetup);
    }
    if ((protocolVersion != 2 && protocolVersion != 3) || port < 1 || port > 0xFFFF ||
        !(timeout >= std::chrono::microseconds(1)) || timeout > kMaxDoipTimeout) {
        throw DoipException("Invalid discovery parameters.");
    }
    const auto state = std::make_shared<DiscoveryState>();
    state->log = std::move(log);
    const auto subscription = cancel.onFire([state] {
        state->cancelled = true;
        state->closeSocket();
    });
    ScopeExit closeOnExit([state] { state->closeSocket(); });

    checkSource(sourceIp);
    if (state->cancelled) {
        throw DoipException("Vehicle discovery cancelled.");
    }
    state->socket = std::make_unique<QUdpSocket>();
    QUdpSocket* socket = state->socket.get();
    bypassProxy(*socket);
    if (!socket->bind(QHostAddress(QString::fromStdString(sourceIp)), 0)) {
        throw SocketError("UDP bind to " + sourceIp + " failed: " + socket->errorString().toStdString());
    }
    const int enable = 1;
    ::setsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET, SO_BROADCAST, &enable, sizeof enable);
    QObject::connect(socket, &QUdpSocket::readyRead, socket, [state] { state->readDatagrams(); });
    QObject::connect(socket, &QAbstractSocket::errorOccurred, socket, [state] {
        if (state->socket) {
            state->write("UDP receive error: " + state->socket->errorString().toStdString());
        }
    });
    state->write("UDP discovery source=" + sourceIp + ":" + std::to_string(socket->localPort()) +
                 "; no routing or UDS requests.");

    const QByteArray request = encodeDoipFrame(
        static_cast<std::uint16_t>(DoipPayloadType::VehicleIdentificationRequest), QByteArray(), protocolVersion);
    std::vector<std::string> sentTo;
    int whole = 0;
    for (const std::string& destination : destinations) {
        if (std::find(sentTo.begin(), sentTo.end(), destination) != sentTo.end()) {
            continue;
        }
        sentTo.push_back(destination);
        if (!parseIPv4(destination)) {
            throw DoipException("Invalid discovery destination: " + destination);
        }
        const qint64 sent = socket->writeDatagram(request, QHostAddress(QString::fromStdString(destination)),
                                                  static_cast<quint16>(port));
        state->write("UDP TX " + destination + ":" + std::to_string(port) + " " + spacedHex(request) +
                     " sent=" + std::to_string(sent));
        whole += sent == request.size() ? 1 : 0;
    }
    if (whole == 0) {
        throw DoipException("No discovery request could be sent.");
    }

    auto sleepTask = Clock::system().sleep(std::chrono::ceil<std::chrono::milliseconds>(timeout), cancel);
    const bool waited = co_await std::move(sleepTask);
    if (!waited || state->cancelled) {
        state->write("UDP discovery cancelled; socket closed.");
        throw DoipException("Vehicle discovery cancelled.");
    }
    state->readLastDatagrams(); // whatever arrived in the last moment
    state->write("Discovery complete: " + std::to_string(state->records.size()) +
                 " replies; silence alone does not establish incompatibility.");
    co_return std::move(state->records);
}

} // namespace kelvara
