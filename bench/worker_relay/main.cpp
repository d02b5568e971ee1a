// Measures what the TLS worker adds to one small request/response round trip: the same echo
// round trips go through the worker (JSON lines over pipes) and over a direct TLS connection
// from this process, against one loopback TLS echo server, in interleaved blocks so that both
// see the same machine load. Prints both medians, their ratio and the microseconds the worker
// adds per round trip (goal: at most 10; the floor is a pipe hop each way). The worker's lines
// are made and read as the program's channel makes and reads them. The bench, the server
// and the worker run on one CPU (one_cpu.h).

#include "kit/child_process.h"
#include "kit/loopback_tls_server.h"
#include "kit/test_certificates.h"
#include "platform/strict_base64.h"
#include "protocol/tls/worker_data_line.h"
#include "vehicle_tls/data_line_form.h"
#include "../one_cpu.h"
#include "kelvara_build_paths.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;
using kelvara::test::ChildProcess;
using kelvara::test::LoopbackTlsServer;

constexpr int kRoundTrips = 2000;
constexpr int kWarmUp = 50;
constexpr int kBlocks = 10;

// A DoIP diagnostic request is a few dozen bytes.
QByteArray payload(int round) {
    QByteArray bytes(48, '\0');
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(round + i);
    }
    return bytes;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

/// The bytes of one of the worker's data lines, read as the program's channel reads them.
QByteArray echoedBytes(const std::string& line) {
    const auto text = kelvara::vehicle_tls::compactDataText(line);
    const auto bytes = kelvara::decodeStrictBase64(text ? *text : Json::parse(line).at("data").get<std::string>());
    if (!bytes) {
        throw std::runtime_error("the worker sent data that is not Base64");
    }
    return *bytes;
}

/// One round trip through `worker`: the microseconds from the request line to the whole echo.
double workerRoundTrip(ChildProcess& worker, int round) {
    const QByteArray bytes = payload(round);
    const auto started = Clock::now();
    worker.write(kelvara::workerDataLine(bytes));
    QByteArray echoed;
    while (echoed.size() < bytes.size()) {
        const auto line = worker.readLine();
        if (!line) {
            throw std::runtime_error("the worker ended during the run");
        }
        echoed += echoedBytes(*line);
    }
    const auto elapsed = std::chrono::duration<double, std::micro>(Clock::now() - started).count();
    if (echoed != bytes) {
        throw std::runtime_error("the worker echoed other bytes");
    }
    return elapsed;
}

void startWorker(ChildProcess& worker, std::uint16_t port) {
    Json request;
    request["host"] = "127.0.0.1";
    request["port"] = port;
    request["source"] = "127.0.0.1";
    request["timeout"] = 5.0;
    request["certificateDer"] = nullptr;
    worker.write(request.dump() + "\n");
    const auto ready = worker.readLine();
    if (!ready || Json::parse(*ready).value("ready", false) != true) {
        throw std::runtime_error("the worker did not become ready: " + ready.value_or("<end>"));
    }
}

/// A TLS connection from this process to the echo server.
class DirectTls {
public:
    explicit DirectTls(std::uint16_t port) : m_fd(kelvara::test::connectLoopback(port)) {
        if (m_fd < 0) {
            throw std::runtime_error("direct connect failed");
        }
        m_context = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(m_context, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(m_context, TLS1_2_VERSION);
        m_ssl = SSL_new(m_context);
        SSL_set_fd(m_ssl, m_fd);
        if (SSL_connect(m_ssl) != 1) {
            throw std::runtime_error("direct handshake failed");
        }
    }
    ~DirectTls() {
        SSL_shutdown(m_ssl);
        SSL_free(m_ssl);
        SSL_CTX_free(m_context);
        ::close(m_fd);
    }
    DirectTls(const DirectTls&) = delete;
    DirectTls& operator=(const DirectTls&) = delete;

    double roundTrip(int round) {
        const QByteArray bytes = payload(round);
        const auto started = Clock::now();
        SSL_write(m_ssl, bytes.constData(), static_cast<int>(bytes.size()));
        QByteArray echoed;
        char buffer[65536];
        while (echoed.size() < bytes.size()) {
            const int got = SSL_read(m_ssl, buffer, sizeof buffer);
            if (got <= 0) {
                throw std::runtime_error("direct connection ended");
            }
            echoed.append(buffer, got);
        }
        return std::chrono::duration<double, std::micro>(Clock::now() - started).count();
    }

private:
    int m_fd;
    SSL_CTX* m_context = nullptr;
    SSL* m_ssl = nullptr;
};

} // namespace

int main() {
    try {
        const int cpu = kelvara::bench::stayOnThisCpu();
        LoopbackTlsServer server(kelvara::test::makeSelfSignedCertificate("Bench Gateway"));
        DirectTls directTls(server.port());
        ChildProcess worker({KELVARA_VEHICLE_TLS_WORKER});
        startWorker(worker, server.port());
        for (int round = 0; round < kWarmUp; ++round) {
            directTls.roundTrip(round);
            workerRoundTrip(worker, round);
        }
        std::vector<double> directTimes;
        std::vector<double> workerTimes;
        const int perBlock = kRoundTrips / kBlocks;
        for (int block = 0; block < kBlocks; ++block) {
            for (int i = 0; i < perBlock; ++i) {
                directTimes.push_back(directTls.roundTrip(block * perBlock + i));
            }
            for (int i = 0; i < perBlock; ++i) {
                workerTimes.push_back(workerRoundTrip(worker, block * perBlock + i));
            }
        }
        const double baseline = median(directTimes);
        const double through = median(workerTimes);
        std::printf("worker_relay: %d round trips of 48 bytes each way, %d interleaved blocks, all on CPU %d\n",
                    kRoundTrips, kBlocks, cpu);
        std::printf("  direct TLS median:     %8.1f us (baseline)\n", baseline);
        std::printf("  through worker median: %8.1f us\n", through);
        std::printf("  ratio worker/direct:   %8.2f\n", through / baseline);
        std::printf("  added per round trip:  %8.1f us (goal: at most 10 us)\n", through - baseline);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "worker_relay: %s\n", error.what());
        return 1;
    }
}
