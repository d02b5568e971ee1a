#pragma once

#include <stdexcept>
#include <string>

namespace kelvara::vehicle_tls {

/// The kinds of failure the worker reports; the kind name leads the error line.
enum class ErrorKind {
    missingKey,
    value,
    address,
    base64,
    json,
    tls,
    timeout,
    connection,
    socket,
    interrupted,
    output,
};

const char* kindName(ErrorKind kind);

/// A failure of the worker. `what()` is the error line's text: "<kind name>: <message>".
class WorkerError : public std::runtime_error {
public:
    WorkerError(ErrorKind kind, const std::string& message);

    ErrorKind kind() const { return m_kind; }
    const std::string& message() const { return m_message; }

private:
    ErrorKind m_kind;
    std::string m_message;
};

/// Throws WorkerError(kind, message); for the checks that end a parse or a step.
[[noreturn]] void fail(ErrorKind kind, const std::string& message);

} // namespace kelvara::vehicle_tls
