#include "protocol/doip/doip_client.h"

#include "core/clock.h"
#include "core/hex.h"
#include "core/posix_file.h"
#include "core/scope_exit.h"
#include "core/text.h"
#include "core/utc_time.h"
#include "platform/ipv4_text.h"

#include <QSocketNotifier>

#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <utility>

namespace kelvara {
namespace {

/// Datagrams read in one turn of the event loop: more than the receive buffer holds of the
/// smallest ones (DoipClient::kDiscoveryReceiveBufferBytes, doubled, at 512 bytes or more each), so
/// a turn reads what was waiting when it began, the last one all that came in the wait, while a
/// flood that never lets up cannot hold off the wait's end.
constexpr int kDatagramsPerTurn = 16 * 1024;
/// Datagrams one receive call takes, so a turn costs a few dozen system calls, not thousands.
constexpr unsigned kDatagramsPerCall = 64;
/// Bytes kept of one datagram: an identification reply has 40 or 41, so a longer datagram is no
/// reply, and its log line says only how long it was: its first bytes would show the start of a
/// secret across the end of the slot, which the redaction, seeing only the part, cannot recognise.
constexpr std::size_t kDatagramSlotBytes = 2048;
/// Bytes of received datagrams written out as hex in one discovery's log; the rest are counted.
constexpr std::size_t kLoggedDatagramBytes = 4 * 1024;

bool isVinCharacter(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z' && c != 'I' && c != 'O' && c != 'Q');
}

std::string systemErrorText(int error) {
    return std::error_code(error, std::generic_category()).message();
}

/// The socket address of a host-order IPv4 address and a port.
sockaddr_in socketAddress(std::uint32_t address, int port) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_addr.s_addr = htonl(address);
    result.sin_port = htons(static_cast<std::uint16_t>(port));
    return result;
}

/// A UDP socket bound to `sourceIp`, which may broadcast and asks for a receive buffer of
/// DoipClient::kDiscoveryReceiveBufferBytes. The kernel grants at most net.core.rmem_max:
/// SO_RCVBUFFORCE is never used, since the program asks as the user who runs it, and a test
/// run as root must see the buffer the program gets.
int openDiscoverySocket(const std::string& sourceIp) {
    detail::FileDescriptor socket(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) {
        throw SocketError("A UDP socket cannot be made: " + systemErrorText(errno));
    }
    const sockaddr_in local = socketAddress(parseIPv4(trimmed(sourceIp)).value_or(0), 0);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        throw SocketError("UDP bind to " + sourceIp + " failed: " + systemErrorText(errno));
    }
    const int enable = 1;
    const int bufferBytes = DoipClient::kDiscoveryReceiveBufferBytes;
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_BROADCAST, &enable, sizeof enable) != 0 ||
        ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes) != 0) {
        throw SocketError("UDP socket options for discovery cannot be set: " + systemErrorText(errno));
    }
    return socket.release();
}

/// Who sent a recorded reply, kept beside it so that a repeat is told apart without text.
struct ReplySender {
    quint32 address{0};
    quint16 port{0};
};

/// The buffers one receive call fills: kDatagramsPerCall datagrams and their senders.
struct ReceiveBatch {
    std::vector<char> bytes = std::vector<char>(kDatagramsPerCall * kDatagramSlotBytes);
    std::array<iovec, kDatagramsPerCall> slices{};
    std::array<sockaddr_in, kDatagramsPerCall> senders{};
    std::array<mmsghdr, kDatagramsPerCall> headers{};

    /// Points every header at its slot again: a receive call writes the sender's length back.
    void prepare() {
        for (std::size_t i = 0; i < kDatagramsPerCall; ++i) {
            slices[i] = iovec{bytes.data() + i * kDatagramSlotBytes, kDatagramSlotBytes};
            headers[i] = mmsghdr{};
            headers[i].msg_hdr.msg_name = &senders[i];
            headers[i].msg_hdr.msg_namelen = sizeof senders[i];
            headers[i].msg_hdr.msg_iov = &slices[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }
    }
};

/// One discovery's socket and records; shared with the socket callbacks and the cancel callback,
/// which may outlive the coroutine's frame by a turn of the loop.
struct DiscoveryState {
    LogSink log;
    bool cancelled{false};
    std::optional<detail::FileDescriptor> socket;
    std::unique_ptr<QSocketNotifier> notifier;
    ReceiveBatch batch;
    std::vector<DoipVehicle> records;
    std::vector<ReplySender> senders; ///< of `records`, in their order
    std::map<std::string, std::size_t> positions;
    std::size_t dropped{0};
    std::size_t repeats{0};
    std::size_t loggedBytes{0};
    std::size_t unloggedDatagrams{0};
    std::vector<std::uint32_t> destinations;
    QByteArray request;
    int port{0};
    /// Whether the reply window is open: replies lost within it are asked for once more.
    bool waiting{false};
    /// The kernel's count of datagrams it dropped on the socket, when last read.
    std::uint32_t kernelDrops{0};
    /// The kernel's count when discovery asked once more; none before.
    std::optional<std::uint32_t> kernelDropsWhenAskedAgain;

    void write(const std::string& text) const {
        if (log) {
            log(formatIso8601(utcNow()) + " " + text);
        }
    }
    void open(const std::string& sourceIp) {
        socket.emplace(openDiscoverySocket(sourceIp));
        notifier = std::make_unique<QSocketNotifier>(socket->get(), QSocketNotifier::Read);
    }
    void closeSocket() {
        if (notifier) {
            notifier->setEnabled(false);
            notifier.release()->deleteLater(); // the close may come from its own signal
        }
        socket.reset();
    }
    int localPort() const {
        sockaddr_in local{};
        socklen_t size = sizeof local;
        return ::getsockname(socket->get(), reinterpret_cast<sockaddr*>(&local), &size) == 0 ? ntohs(local.sin_port)
                                                                                             : 0;
    }
    int receiveBufferBytes() const {
        int bytes = 0;
        socklen_t size = sizeof bytes;
        return ::getsockopt(socket->get(), SOL_SOCKET, SO_RCVBUF, &bytes, &size) == 0 ? bytes : 0;
    }
    /// Sends the request to each destination; how many took it whole.
    int send() const {
        int whole = 0;
        if (!socket) {
            return whole;
        }
        for (const std::uint32_t destination : destinations) {
            const sockaddr_in to = socketAddress(destination, port);
            const ssize_t sent = ::sendto(socket->get(), request.constData(), static_cast<std::size_t>(request.size()),
                                          0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            write("UDP TX " + formatIPv4(destination) + ":" + std::to_string(port) + " " + spacedHex(request) +
                  " sent=" + std::to_string(sent));
            whole += sent == request.size() ? 1 : 0;
        }
        return whole;
    }
    /// Reads what is waiting, at most kDatagramsPerTurn datagrams; the notifier, which fires
    /// while the socket is readable, brings the rest on the loop's next turn.
    void readOneTurn() {
        for (int read = 0; read < kDatagramsPerTurn && socket;) {
            batch.prepare();
            const int received = ::recvmmsg(socket->get(), batch.headers.data(), kDatagramsPerCall,
                                            MSG_DONTWAIT | MSG_TRUNC, nullptr);
            if (received < 0) {
                if (errno == EINTR) {
                    continue;
                }
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    write("UDP receive error: " + systemErrorText(errno));
                }
                break;
            }
            for (int i = 0; i < received; ++i) {
                readDatagram(static_cast<std::size_t>(i));
            }
            read += received;
            if (received < static_cast<int>(kDatagramsPerCall)) {
                break;
            }
        }
        noteKernelDrops();
    }
    /// Reads the kernel's count of datagrams dropped on the socket for want of room (SO_MEMINFO;
    /// SO_RXQ_OVFL tells it only with the next datagram queued, so never of the drops at the end
    /// of a burst, where a car's reply after a responder's repeats stands). The first drops seen
    /// while the window is open send the requests once more: the replies lost are asked for again.
    void noteKernelDrops() {
        std::array<std::uint32_t, SK_MEMINFO_VARS> info{};
        socklen_t size = sizeof info;
        if (!socket || ::getsockopt(socket->get(), SOL_SOCKET, SO_MEMINFO, info.data(), &size) != 0 ||
            size <= SK_MEMINFO_DROPS * sizeof(std::uint32_t) || info[SK_MEMINFO_DROPS] == kernelDrops) {
            return;
        }
        kernelDrops = info[SK_MEMINFO_DROPS];
        if (waiting && !kernelDropsWhenAskedAgain) {
            kernelDropsWhenAskedAgain = kernelDrops;
            write("The receive buffer (" + std::to_string(receiveBufferBytes()) +
                  " bytes) was full: the kernel dropped " + std::to_string(kernelDrops) +
                  " datagrams. Discovery asks once more.");
            send();
        }
    }
    /// Says what the log left out, what was dropped and how many replies were found.
    void writeSummary() const {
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
        const std::uint32_t lost = kernelDrops - kernelDropsWhenAskedAgain.value_or(0);
        const std::string found = "Discovery complete: " + std::to_string(records.size()) + " replies; ";
        if (lost == 0) {
            write(found + "silence alone does not establish incompatibility.");
        } else {
            write(found + "the kernel dropped " + std::to_string(lost) + " datagrams" +
                  (kernelDropsWhenAskedAgain ? " after discovery asked once more" : " at the end of the wait") +
                  ", so a vehicle's reply may be missing.");
        }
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
    /// The datagram in slot `index` of the last receive call.
    void readDatagram(std::size_t index) {
        const std::size_t length = batch.headers[index].msg_len; // its whole length (MSG_TRUNC)
        const QByteArrayView data(batch.bytes.data() + index * kDatagramSlotBytes,
                                  static_cast<qsizetype>(std::min(length, kDatagramSlotBytes)));
        const sockaddr_in& senderAddress = batch.senders[index];
        const ReplySender from{ntohl(senderAddress.sin_addr.s_addr), ntohs(senderAddress.sin_port)};
        if (isRecordedRepeat(data, from)) {
            ++repeats;
            return;
        }
        const std::string sender = formatIPv4(from.address);
        const bool logged = loggedBytes + static_cast<std::size_t>(data.size()) <= kLoggedDatagramBytes;
        if (logged) {
            loggedBytes += static_cast<std::size_t>(data.size());
            write("UDP RX " + sender + ":" + std::to_string(from.port) + " " +
                  (length > kDatagramSlotBytes
                       ? "datagram of " + std::to_string(length) + " bytes, longer than any reply: not written out"
                       : spacedHex(data)));
        } else {
            ++unloggedDatagrams;
        }
        auto vehicle = length > kDatagramSlotBytes ? std::nullopt
                                                   : DoipClient::parseIdentification(data, sender, from.port);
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

/// The distinct destinations in their first order; throws for one that is no IPv4 address.
std::vector<std::uint32_t> distinctDestinations(const std::vector<std::string>& destinations) {
    std::vector<std::uint32_t> result;
    for (const std::string& destination : destinations) {
        const auto address = parseIPv4(destination);
        if (!address) {
            throw DoipException("Invalid discovery destination: " + destination);
        }
        if (std::find(result.begin(), result.end(), *address) == result.end()) {
            result.push_back(*address);
        }
    }
    return result;
}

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
                                                           int protocolVersion, DoipSeconds timeout, Clock* clock) {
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
    state->destinations = distinctDestinations(destinations);
    state->request = encodeDoipFrame(static_cast<std::uint16_t>(DoipPayloadType::VehicleIdentificationRequest),
                                     QByteArray(), protocolVersion);
    state->port = port;
    state->open(sourceIp);
    QObject::connect(state->notifier.get(), &QSocketNotifier::activated, state->notifier.get(),
                     [state] { state->readOneTurn(); });
    state->write("UDP discovery source=" + sourceIp + ":" + std::to_string(state->localPort()) +
                 "; no routing or UDS requests.");
    if (state->send() == 0) {
        throw DoipException("No discovery request could be sent.");
    }

    state->waiting = true;
    Clock& waits = clock != nullptr ? *clock : Clock::system();
    auto sleepTask = waits.sleep(std::chrono::ceil<std::chrono::milliseconds>(timeout), cancel);
    const bool waited = co_await std::move(sleepTask);
    state->waiting = false;
    if (!waited || state->cancelled) {
        state->write("UDP discovery cancelled; socket closed.");
        throw DoipException("Vehicle discovery cancelled.");
    }
    state->readOneTurn(); // whatever arrived in the last moment
    state->writeSummary();
    co_return std::move(state->records);
}

} // namespace kelvara
