#pragma once

#include "vehicle_tls/base64.h"
#include "vehicle_tls/socket_io.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace kelvara::vehicle_tls {

using Json = nlohmann::ordered_json;

constexpr std::size_t kMaxLine = 2'097'152;
constexpr std::size_t kMaxWrite = 1'048'576 + 8;
constexpr std::size_t kMaxReceive = 65'536;
constexpr double kMinTimeoutSeconds = 0.1;
constexpr double kMaxTimeoutSeconds = 30.0;

/// Reads lines ended by "\n" or "\r\n" from a descriptor, each at most kMaxLine bytes with its end.
class LineReader {
public:
    explicit LineReader(int fd) : m_fd(fd) {}

    /// The next line without its end; nullopt at the end of input. A final line without a line
    /// feed still counts as a line. Blocks until a line or the end arrives.
    std::optional<std::string> readLine();
    /// A line that is already read whole (or the final one at the end of input), without reading.
    std::optional<std::string> takeBufferedLine();
    /// Reads what the descriptor has (blocks while it has nothing and has not ended).
    void readChunk();
    /// The input has ended and every line of it was taken.
    bool atEnd() const { return m_ended && m_buffer.empty(); }
    int fd() const { return m_fd; }

private:
    int m_fd;
    std::string m_buffer;
    std::size_t m_scanned = 0;
    bool m_ended = false;
};

/// The session's time budget from the request's "timeout" (seconds), clamped to 0.1 to 30 s;
/// anything but a finite number is refused.
Seconds sessionTimeout(const Json& timeout);

/// The application's first line: where to connect and the saved pin.
struct ConnectRequest {
    std::string host;
    int port = 0;
    std::string source;
    Seconds timeout{0};
    std::optional<std::string> certificateDer;
};

/// Reads and checks the connect request; WorkerError names what is wrong.
ConnectRequest parseConnectRequest(const Json& message);

/// One message from the application: the parsed line, or {"close": true} at the end of input.
Json readMessage(LineReader& reader);
/// One message line parsed; WorkerError of the JSON kind when it is not JSON.
Json parseMessage(const std::string& line);
bool isCloseCommand(const Json& message);

/// Writes one compact JSON line (non-ASCII escaped) to standard output and flushes it.
void writeMessage(const Json& message);
/// The line that carries bytes from the gateway, {"data":"<Base64>"} with its line feed, as
/// writeMessage would print it; made without a JSON value, since Base64 text needs no escapes.
std::string dataLine(const unsigned char* data, std::size_t size);

/// Runs the whole session on standard input and output. Returns normally when it ends without
/// an error (close command, end of input, gateway close); throws WorkerError otherwise. The TLS
/// and TCP connections are closed before it returns or throws.
void run(LineReader& input);

} // namespace kelvara::vehicle_tls
