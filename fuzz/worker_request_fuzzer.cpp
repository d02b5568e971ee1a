// The TLS worker's input as the application writes it: lines of JSON, the first of them the
// connect request, then data and close commands.

#include "vehicle_tls/vehicle_tls_worker.h"
#include "vehicle_tls/worker_error.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelvara::vehicle_tls;
    // The reader takes a descriptor: a memory file holds the input whatever its size.
    const Fd input(::memfd_create("worker_request", MFD_CLOEXEC));
    if (input.get() < 0 || ::write(input.get(), data, size) != static_cast<ssize_t>(size) ||
        ::lseek(input.get(), 0, SEEK_SET) != 0) {
        return 0;
    }
    LineReader reader(input.get());
    try {
        bool first = true;
        for (;;) {
            const Json message = readMessage(reader);
            if (isCloseCommand(message)) {
                break;
            }
            if (first) {
                const ConnectRequest request = parseConnectRequest(message);
                if (request.certificateDer) {
                    (void)decodeBase64Strict(*request.certificateDer);
                }
                first = false;
            }
        }
    } catch (const WorkerError&) {}
    return 0;
}
