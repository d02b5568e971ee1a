// The worker's certificate probe reading a gateway's TLS handshake flight: the fuzzer's bytes
// are everything the "gateway" sends before it closes the connection.

#include "vehicle_tls/mercedes_tls_trust.h"
#include "vehicle_tls/worker_error.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelvara::vehicle_tls;
    if (size > 100'000) {
        return 0; // more than a socket buffer holds before anyone reads
    }
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return 0;
    }
    Fd client(ends[0]);
    const Fd gateway(ends[1]);
    if (::send(gateway.get(), data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) {
        return 0;
    }
    ::shutdown(gateway.get(), SHUT_WR);
    const TlsTrustSettings settings{.port = 3496,
                                    .localAddress = "169.254.10.1",
                                    .connectTimeout = Seconds(1),
                                    .readTimeout = Seconds(1),
                                    .legacyServerConnect = true};
    QuietTrace trace;
    const ConnectionOpener open = [&client](const std::string&, int, const std::string&, Seconds, std::optional<int>) {
        return std::move(client);
    };
    try {
        (void)probeCertificate(settings, NetworkOptions{}, "169.254.10.2",
                               MonotonicClock::now() + std::chrono::seconds(1), trace, open);
    } catch (const WorkerError&) {}
    return 0;
}
