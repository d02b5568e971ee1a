/*
 * Turns a failure kind and message into the exception the worker throws, whose what() text starts
 * with the kind's name, so each failure raised through fail carries both a kind to test and a
 * printable error line.
 */
#include "vehicle_tls/worker_error.h"

namespace kelvara::vehicle_tls {

const char* kindName(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::missingKey:
        return "MissingKeyError";
    case ErrorKind::value:
        return "ValueError";
    case ErrorKind::address:
        return "AddressError";
    case ErrorKind::base64:
        return "Base64Error";
    case ErrorKind::json:
        return "JsonError";
    case ErrorKind::tls:
        return "TlsError";
    case ErrorKind::timeout:
        return "TimeoutError";
    case ErrorKind::connection:
        return "ConnectionError";
    case ErrorKind::socket:
        return "SocketError";
    case ErrorKind::interrupted:
        return "InterruptedError";
    case ErrorKind::output:
        return "OutputError";
    }
    // Reached only for a value outside the listed kinds, such as one cast from an integer.
    return "Error";
}

// The bare message is kept apart from what(), so a caller that rethrows under another kind, as the
// relay does for value errors, does not repeat the old prefix.
WorkerError::WorkerError(ErrorKind kind, const std::string& message)
    : std::runtime_error(std::string(kindName(kind)) + ": " + message), m_kind(kind), m_message(message) {}

void fail(ErrorKind kind, const std::string& message) {
    throw WorkerError(kind, message);
}

} // namespace kelvara::vehicle_tls
