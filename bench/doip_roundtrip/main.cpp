// readDid round trips against the DoIP gateway simulator beside a raw TCP ping-pong of the same
// frame sizes, both on loopback in one run. Prints the median round trip of each, their ratio
// (goal: at most 1.10) and reads per second.
#include "core/hex.h"
#include "protocol/doip/doip_client.h"
#include "sim/doip_gateway_simulator.h"
#include "kit/run_sync.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using kelvara::DoipClient;

constexpr int kTarget = 0x1A01;
constexpr int kDid = 0xF190;
constexpr int kBlocks = 5;

const QByteArray kVin("YV1XZK9V0P2012345");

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
                while (pending->size() >= 15) {
                    pending->remove(0, 15);
                    socket->write(QByteArray(13, '\x01'));
                    socket->write(QByteArray(32, '\x02'));
                }
            });
        });
    }
    quint16 port() const { return m_server.serverPort(); }

private:
    QTcpServer m_server;
};

/// Both servers live on their own thread, as a vehicle lives on its own device.
struct Servers {
    std::unique_ptr<kelvara::sim::DoipGatewaySimulator> gateway;
    std::unique_ptr<PongServer> pong;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

void rawBlock(QTcpSocket& socket, int count, std::vector<double>& samples) {
    const QByteArray request(15, '\x22');
    QEventLoop loop;
    int done = 0;
    qint64 received = 0;
    auto started = Clock::now();
    const auto connection = QObject::connect(&socket, &QIODevice::readyRead, &loop, [&] {
        received += socket.readAll().size();
        if (received < 45) {
            return;
        }
        received -= 45;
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
        const auto result = co_await client->readDid(kTarget, kDid);
        samples->push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
        if (!result.positive) {
            throw std::runtime_error("negative answer");
        }
    }
}

} // namespace

int main(int argc, char** argv) {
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
            servers.gateway = std::make_unique<kelvara::sim::DoipGatewaySimulator>();
            QByteArray answer = *kelvara::parseHexBytes("62 F1 90");
            answer.append(kVin);
            servers.gateway->respond(kTarget, *kelvara::parseHexBytes("22 F1 90"), answer);
            servers.pong = std::make_unique<PongServer>();
        },
        Qt::BlockingQueuedConnection);

    DoipClient client(servers.gateway->options(), {});
    kelvara::test::runSync(client.connect(), std::chrono::seconds(5));
    QTcpSocket raw;
    raw.connectToHost(QHostAddress::LocalHost, servers.pong->port());
    raw.waitForConnected(5000);
    raw.setSocketOption(QAbstractSocket::LowDelayOption, 1);

    std::vector<double> rawSamples;
    std::vector<double> doipSamples;
    std::vector<double> warmUp;
    rawBlock(raw, 500, warmUp);
    kelvara::test::runSync(doipBlock(&client, 500, &warmUp), std::chrono::seconds(60));

    double doipSeconds = 0;
    for (int block = 0; block < kBlocks; ++block) {
        rawBlock(raw, perBlock, rawSamples);
        const auto started = Clock::now();
        kelvara::test::runSync(doipBlock(&client, perBlock, &doipSamples), std::chrono::seconds(300));
        doipSeconds += std::chrono::duration<double>(Clock::now() - started).count();
    }

    const double rawMedian = median(rawSamples);
    const double doipMedian = median(doipSamples);
    std::printf("doip_roundtrip: %zu readDid round trips, %zu raw ping-pongs\n", doipSamples.size(),
                rawSamples.size());
    std::printf("raw TCP ping-pong median: %.2f us\n", rawMedian);
    std::printf("readDid median:           %.2f us\n", doipMedian);
    std::printf("ratio readDid/raw:        %.3f (goal <= 1.10)\n", doipMedian / rawMedian);
    std::printf("reads per second:         %.0f\n", static_cast<double>(doipSamples.size()) / doipSeconds);

    QMetaObject::invokeMethod(
        &serverContext, [&servers] { servers = {}; }, Qt::BlockingQueuedConnection);
    serverThread.quit();
    serverThread.wait();
    return 0;
}
