#include "vehicle_tls/socket_io.h"
#include "vehicle_tls/vehicle_tls_worker.h"
#include "vehicle_tls/worker_error.h"

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

using namespace kelvara::vehicle_tls;

int main() {
    installSignalHandlers();
    std::optional<std::string> errorLine;
    bool outputBroken = false;
    {
        LineReader input(STDIN_FILENO);
        try {
            run(input); // closes the TLS and TCP connections before it returns or throws
        } catch (const WorkerError& error) {
            outputBroken = error.kind() == ErrorKind::output;
            errorLine = error.what();
        } catch (const std::exception& error) {
            errorLine = std::string("InternalError: ") + error.what();
        } catch (...) {
            errorLine = "InternalError: Unknown failure.";
        }
    }
    if (errorLine && !outputBroken) {
        try {
            writeMessage(Json{{"error", *errorLine}});
        } catch (...) {}
    }
    std::fflush(stdout);
    // _exit: the output is flushed and the connections are closed; nothing else is left to end.
    _exit(errorLine ? 1 : 0);
}
