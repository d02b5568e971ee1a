// Measures what the TLS worker adds to one small request/response round trip: the same echo
// round trips go through the worker (JSON lines over pipes) and over a direct TLS connection
// from this process, against one loopback TLS echo server. Prints both medians, their ratio and
// the microseconds the worker adds per round trip.

#include "kit/child_process.h"
#include "kit/loopback_tls_server.h"
#include "kit/test_certificates.h"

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

std::vector<double> throughWorker(std::uint16_t port) {
    ChildProcess worker({KELVARA_VEHICLE_TLS_WORKER});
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
    std::vector<double> micros;
    for (int round = 0; round < kWarmUp + kRoundTrips; ++round) {
        const QByteArray bytes = payload(round);
        const auto started = Clock::now();
        worker.write(Json{{"data", bytes.toBase64().toStdString()}}.dump() + "\n");
        QByteArray echoed;
        while (echoed.size() < bytes.size()) {
            const auto line = worker.readLine();
            if (!line) {
                throw std::runtime_error("the worker ended during the run");
            }
            echoed += QByteArray::fromBase64(QByteArray::fromStdString(Json::parse(*line).at("data").get<std::string>()));
        }
        const auto elapsed = std::chrono::duration<double, std::micro>(Clock::now() - started).count();
        if (echoed != bytes) {
            throw std::runtime_error("the worker echoed other bytes");
        }
        if (round >= kWarmUp) {
            micros.push_back(elapsed);
        }
    }
    return micros;
}

std::vector<double> direct(std::uint16_t port) {
    const int fd = kelvara::test::connectLoopback(port);
    if (fd < 0) {
        throw std::runtime_error("direct connect failed");
    }
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) {
        throw std::runtime_error("direct handshake failed");
    }
    std::vector<double> micros;
    char buffer[65536];
    for (int round = 0; round < kWarmUp + kRoundTrips; ++round) {
        const QByteArray bytes = payload(round);
        const auto started = Clock::now();
        SSL_write(ssl, bytes.constData(), static_cast<int>(bytes.size()));
        QByteArray echoed;
        while (echoed.size() < bytes.size()) {
            const int got = SSL_read(ssl, buffer, sizeof buffer);
            if (got <= 0) {
                throw std::runtime_error("direct connection ended");
            }
            echoed.append(buffer, got);
        }
        const auto elapsed = std::chrono::duration<double, std::micro>(Clock::now() - started).count();
        if (round >= kWarmUp) {
            micros.push_back(elapsed);
        }
    }
    SSL_shutdown(ssl);
    SSL_free(ssl);
    SSL_CTX_free(context);
    ::close(fd);
    return micros;
}

} // namespace

int main() {
    try {
        LoopbackTlsServer server(kelvara::test::makeSelfSignedCertificate("Bench Gateway"));
        const double baseline = median(direct(server.port()));
        const double worker = median(throughWorker(server.port()));
        std::printf("worker_relay: %d round trips of 48 bytes\n", kRoundTrips);
        std::printf("  direct TLS median:     %8.1f us (baseline)\n", baseline);
        std::printf("  through worker median: %8.1f us\n", worker);
        std::printf("  ratio worker/direct:   %8.2f\n", worker / baseline);
        std::printf("  added per round trip:  %8.1f us (goal: under 100 us)\n", worker - baseline);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "worker_relay: %s\n", error.what());
        return 1;
    }
}
