#pragma once

#include "vehicle_tls/base64.h"
#include "vehicle_tls/socket_io.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace kelvara::vehicle_tls {

using Json = nlohmann::ordered_json;

constexpr std::size_t kMaxLine = 2'097'152;
constexpr std::size_t kMaxWrite = 1'048'576 + 8;
constexpr std::size_t kMaxReceive = 65'536;
constexpr std::size_t kQueueCapacity = 64;
constexpr std::chrono::milliseconds kReceivePoll{25};
constexpr double kMinTimeoutSeconds = 0.1;
constexpr double kMaxTimeoutSeconds = 30.0;

/// Reads lines ended by "\n" or "\r\n" from a descriptor, each at most kMaxLine bytes with its end.
class LineReader {
public:
    explicit LineReader(int fd) : m_fd(fd) {}

    /// The next line without its end; nullopt at the end of input. A final line without a line
    /// feed still counts as a line.
    std::optional<std::string> readLine();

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
bool isCloseCommand(const Json& message);

/// Writes one compact JSON line (non-ASCII escaped) to standard output and flushes it.
void emit(const Json& message);

/// What the reader thread hands to the relay loop.
struct Command {
    Json message;                       ///< a parsed line (a close command included)
    std::optional<std::string> failure; ///< set when reading failed; the reader has stopped
};

/// The bounded queue between the reader thread and the relay loop. Every push also makes
/// `wakeFd()` readable, so a relay loop waiting in poll wakes at once.
class CommandQueue {
public:
    CommandQueue();
    void push(Command command); ///< blocks while kQueueCapacity commands wait
    std::optional<Command> tryPop();
    int wakeFd() const { return m_wake.get(); }
    void clearWake();

private:
    std::mutex m_mutex;
    std::condition_variable m_notFull;
    std::deque<Command> m_commands;
    Fd m_wake;
};

/// The reader thread's body: reads messages into the queue until a close command or a failure.
void readCommands(LineReader& reader, CommandQueue& queue);

/// Runs the whole session on standard input and output. Returns normally when it ends without
/// an error (close command, end of input, gateway close); throws WorkerError otherwise. The TLS
/// and TCP connections are closed before it returns or throws.
void run(LineReader& input);

} // namespace kelvara::vehicle_tls
