// readDid round trips against the DoIP gateway simulator beside two ping-pongs of the same frame
// sizes: one between Qt sockets on two event loops, as the client and the simulator run, and one
// between bare blocking C sockets; and readDid against a bare C DoIP responder, which shows the
// client's own cost. All on loopback in interleaved blocks of one run. Prints the median round
// trip of each, readDid's ratio to both ping-pongs (goal: at most 1.30 of the Qt one), the bare
// responder's readDid to the bare ping-pong (goal: at most 1.5) and reads per second, beside the
// reads per second of scapy's DoIP client (scapy_reads.py) against a simulator of its own (guard:
// at least 40 times). Every thread and the scapy process run on one CPU (one_cpu.h).
#include "core/hex.h"
#include "protocol/doip/doip_client.h"
#include "sim/doip_gateway_simulator.h"
#include "kit/child_process.h"
#include "kit/run_sync.h"
#include "../bare_doip.h"
#include "../one_cpu.h"
#include "kelvara_build_paths.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using kelvara::DoipClient;
using kelvara::bench::readExactly;
using kelvara::bench::setNoDelay;

constexpr int kTarget = 0x1A01;
constexpr int kDid = 0xF190;
constexpr int kBlocks = 5;

const QByteArray kVin("YV1XZK9V0P2012345");

constexpr int kRequestSize = 15;
constexpr int kAckSize = 13;
constexpr int kAnswerSize = 32;

/// The far end of the baseline: answers every 15-byte request with 13 and then 32 bytes, the
/// sizes of a DoIP acknowledgement and a VIN answer.
class PongServer {
public:
    PongServer() {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            QTcpSocket* socket = m_server.nextPendingConnection();
            socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            auto pending = std::make_shared<QByteArray>();
            QObject::connect(socket, &QIODevice::readyRead, socket, [socket, pending] {
                pending->append(socket->readAll());
                while (pending->size() >= kRequestSize) {
                    pending->remove(0, kRequestSize);
                    socket->write(QByteArray(kAckSize, '\x01'));
                    socket->write(QByteArray(kAnswerSize, '\x02'));
                }
            });
        });
    }
    quint16 port() const { return m_server.serverPort(); }

private:
    QTcpServer m_server;
};

/// The same ping-pong with blocking C sockets and a thread of its own for the far end: what the
/// kernel's loopback costs without any event loop.
class BareSocketPingPong {
public:
    BareSocketPingPong() {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listener, 1) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("bare listener failed");
        }
        m_server = std::thread([this] { serve(); });
        m_client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(m_client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("bare connect failed");
        }
        setNoDelay(m_client);
    }
    ~BareSocketPingPong() {
        ::shutdown(m_client, SHUT_RDWR);
        ::close(m_client);
        m_server.join();
        ::close(m_listener);
    }
    BareSocketPingPong(const BareSocketPingPong&) = delete;
    BareSocketPingPong& operator=(const BareSocketPingPong&) = delete;

    void block(int count, std::vector<double>& samples) {
        const std::string request(kRequestSize, '\x22');
        char reply[kAckSize + kAnswerSize];
        for (int i = 0; i < count; ++i) {
            const auto started = Clock::now();
            if (::write(m_client, request.data(), request.size()) != kRequestSize ||
                !readExactly(m_client, reply, sizeof reply)) {
                throw std::runtime_error("bare ping-pong ended");
            }
            samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
        }
    }

private:
    void serve() {
        const int peer = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) {
            return;
        }
        setNoDelay(peer);
        const std::string ack(kAckSize, '\x01');
        const std::string answer(kAnswerSize, '\x02');
        char request[kRequestSize];
        while (readExactly(peer, request, sizeof request)) {
            if (::write(peer, ack.data(), ack.size()) != kAckSize ||
                ::write(peer, answer.data(), answer.size()) != kAnswerSize) {
                break;
            }
        }
        ::close(peer);
    }

    int m_listener = -1;
    int m_client = -1;
    std::thread m_server;
};

/// scapy's DoIP client in a Python process of its own, connected to a gateway and making blocks of
/// reads on request; unavailable, with the reason, without python3-scapy.
class ScapyClient {
public:
    explicit ScapyClient(quint16 port) {
        if (!std::filesystem::exists(kPython)) {
            m_unavailable = "no /usr/bin/python3";
            return;
        }
        m_child.emplace(
            std::vector<std::string>{kPython, KELVARA_SCAPY_READS, std::to_string(port), std::to_string(kTarget)});
        const std::string first = m_child->readLine(kStartLimit).value_or("no answer");
        if (first != "ready") {
            m_unavailable = first.starts_with(kUnavailable) ? first.substr(kUnavailable.size())
                                                            : "it answered: " + first;
            m_child.reset();
        }
    }

    const std::optional<std::string>& unavailable() const { return m_unavailable; }

    /// Seconds `count` reads took.
    double block(int count) {
        if (!m_child->write(std::to_string(count) + "\n")) {
            throw std::runtime_error("scapy's client stopped reading");
        }
        const auto answer = m_child->readLine(std::chrono::seconds(300));
        if (!answer || answer->empty() || answer->find_first_not_of("0123456789.") != std::string::npos) {
            throw std::runtime_error("scapy's client failed: " + answer.value_or("no answer"));
        }
        return std::stod(*answer);
    }

private:
    static constexpr const char* kPython = "/usr/bin/python3";
    static constexpr std::string_view kUnavailable = "unavailable: "; // and the reason
    static constexpr std::chrono::seconds kStartLimit{60};            // the import of scapy takes seconds
    std::optional<kelvara::ChildProcess> m_child;
    std::optional<std::string> m_unavailable;
};

/// The servers live on their own thread, as a vehicle lives on its own device.
struct Servers {
    std::unique_ptr<kelvara::sim::DoipGatewaySimulator> gateway;
    std::unique_ptr<kelvara::sim::DoipGatewaySimulator>
        scapyGateway; // scapy's own: it activates routing as the same tester
    std::unique_ptr<PongServer> pong;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

void rawBlock(QTcpSocket& socket, int count, std::vector<double>& samples) {
    const QByteArray request(kRequestSize, '\x22');
    QEventLoop loop;
    int done = 0;
    qint64 received = 0;
    auto started = Clock::now();
    const auto connection = QObject::connect(&socket, &QIODevice::readyRead, &loop, [&] {
        received += socket.readAll().size();
        if (received < kAckSize + kAnswerSize) {
            return;
        }
        received -= kAckSize + kAnswerSize;
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
        if (++done == count) {
            loop.quit();
            return;
        }
        started = Clock::now();
        socket.write(request);
    });
    started = Clock::now();
    socket.write(request);
    loop.exec();
    QObject::disconnect(connection);
}

QCoro::Task<> doipBlock(DoipClient* client, int count, std::vector<double>* samples) {
    for (int i = 0; i < count; ++i) {
        const auto started = Clock::now();
        auto reading = client->readDid(kTarget, kDid);
        const auto result = co_await std::move(reading);
        samples->push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
        if (!result.positive) {
            throw std::runtime_error("negative answer");
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    const int cpu = kelvara::bench::stayOnThisCpu();
    QCoreApplication app(argc, argv);
    const int total = argc > 1 ? std::max(kBlocks, std::atoi(argv[1])) : 10'000;
    const int perBlock = total / kBlocks;

    QThread serverThread;
    serverThread.start();
    QObject serverContext;
    serverContext.moveToThread(&serverThread);
    Servers servers;
    QMetaObject::invokeMethod(
        &serverContext,
        [&servers] {
            QByteArray answer = *kelvara::parseHexBytes("62 F1 90");
            answer.append(kVin);
            for (auto* gateway : {&servers.gateway, &servers.scapyGateway}) {
                *gateway = std::make_unique<kelvara::sim::DoipGatewaySimulator>();
                (*gateway)->respond(kTarget, *kelvara::parseHexBytes("22 F1 90"), answer);
            }
            // scapy's stream socket drops an answer that arrives with the acknowledgement in one
            // read; without it scapy also parses one frame a read less, which only favours it.
            servers.scapyGateway->setAck(kelvara::sim::DoipGatewaySimulator::AckMode::none);
            servers.pong = std::make_unique<PongServer>();
        },
        Qt::BlockingQueuedConnection);

    DoipClient client(servers.gateway->options(), {});
    kelvara::test::runSync(client.connect(), std::chrono::seconds(5));
    QByteArray vinAnswer = *kelvara::parseHexBytes("62 F1 90");
    vinAnswer.append(kVin);
    kelvara::bench::BareDoipResponder responder({{{kTarget, std::string("\x22\xF1\x90", 3)}, vinAnswer.toStdString()}},
                                                kTarget);
    auto bareOptions = servers.gateway->options();
    bareOptions.tcpPort = responder.port();
    DoipClient bareClient(bareOptions, {});
    kelvara::test::runSync(bareClient.connect(), std::chrono::seconds(5));
    QTcpSocket raw;
    raw.connectToHost(QHostAddress::LocalHost, servers.pong->port());
    raw.waitForConnected(5000);
    raw.setSocketOption(QAbstractSocket::LowDelayOption, 1);

    BareSocketPingPong bare;
    ScapyClient scapy(static_cast<quint16>(servers.scapyGateway->options().tcpPort));
    // scapy reads a few hundred times a second: fewer reads a block keep its share of the run short.
    const int scapyPerBlock = std::max(20, perBlock / 50);

    std::vector<double> rawSamples;
    std::vector<double> bareSamples;
    std::vector<double> doipSamples;
    std::vector<double> bareDoipSamples;
    std::vector<double> warmUp;
    rawBlock(raw, 500, warmUp);
    bare.block(500, warmUp);
    kelvara::test::runSync(doipBlock(&client, 500, &warmUp), std::chrono::seconds(60));
    kelvara::test::runSync(doipBlock(&bareClient, 500, &warmUp), std::chrono::seconds(60));
    if (!scapy.unavailable()) {
        scapy.block(scapyPerBlock);
    }

    double doipSeconds = 0;
    double scapySeconds = 0;
    for (int block = 0; block < kBlocks; ++block) {
        rawBlock(raw, perBlock, rawSamples);
        bare.block(perBlock, bareSamples);
        const auto started = Clock::now();
        kelvara::test::runSync(doipBlock(&client, perBlock, &doipSamples), std::chrono::seconds(300));
        doipSeconds += std::chrono::duration<double>(Clock::now() - started).count();
        kelvara::test::runSync(doipBlock(&bareClient, perBlock, &bareDoipSamples), std::chrono::seconds(300));
        if (!scapy.unavailable()) {
            scapySeconds += scapy.block(scapyPerBlock);
        }
    }
    kelvara::test::runSync(bareClient.close(), std::chrono::seconds(5));

    const double rawMedian = median(rawSamples);
    const double bareMedian = median(bareSamples);
    const double doipMedian = median(doipSamples);
    const double bareDoipMedian = median(bareDoipSamples);
    std::printf("doip_roundtrip: %zu readDid round trips to the simulator and %zu to a bare responder, %zu Qt "
                "and %zu bare ping-pongs, all on CPU %d\n",
                doipSamples.size(), bareDoipSamples.size(), rawSamples.size(), bareSamples.size(), cpu);
    std::printf("Qt TCP ping-pong median:      %.2f us\n", rawMedian);
    std::printf("bare socket median:           %.2f us\n", bareMedian);
    std::printf("readDid median:               %.2f us\n", doipMedian);
    std::printf("readDid, bare responder:      %.2f us\n", bareDoipMedian);
    std::printf("ratio readDid/Qt:             %.3f (goal <= 1.30)\n", doipMedian / rawMedian);
    std::printf("ratio readDid/bare:           %.3f\n", doipMedian / bareMedian);
    std::printf("ratio bare responder/bare:    %.3f (goal <= 1.50)\n", bareDoipMedian / bareMedian);
    const double readsPerSecond = static_cast<double>(doipSamples.size()) / doipSeconds;
    std::printf("reads per second:             %.0f\n", readsPerSecond);
    if (scapy.unavailable()) {
        std::printf("scapy's DoIP client:          not measured: %s\n", scapy.unavailable()->c_str());
    } else {
        const double scapyReadsPerSecond = scapyPerBlock * kBlocks / scapySeconds;
        std::printf("scapy's reads per second:     %.0f\n", scapyReadsPerSecond);
        std::printf("ratio reads/s to scapy's:     %.1f (guard >= 40)\n", readsPerSecond / scapyReadsPerSecond);
    }

    QMetaObject::invokeMethod(
        &serverContext, [&servers] { servers = {}; }, Qt::BlockingQueuedConnection);
    serverThread.quit();
    serverThread.wait();
    return 0;
}
