#include "core/error.h"

#include <cstdio>
#include <cstdlib>

namespace kelvara {

const char* errorTextPrefix(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::format:
        return "FormatException: ";
    case ErrorKind::state:
        return "Bad state: ";
    case ErrorKind::socket:
        return "SocketException: ";
    case ErrorKind::tlsHandshake:
        return "HandshakeException: ";
    case ErrorKind::httpClient:
        return "ClientException: ";
    case ErrorKind::argument:
        return "Invalid argument(s): ";
    default:
        return "";
    }
}

TimeoutError::TimeoutError(std::chrono::microseconds duration, const std::string& message, ErrorReason reason)
    : Error(ErrorKind::timeout, "TimeoutException after " + formatDuration(duration) + ": " + message, reason),
      m_duration(duration), m_message(message) {}

FileSystemError::FileSystemError(const std::string& message, const std::string& path, ErrorReason reason)
    : Error(ErrorKind::fileSystem, "FileSystemException: " + message + ", path = '" + path + "'", reason),
      m_message(message), m_path(path) {}

ErrorRecord errorRecord(const std::exception_ptr& error) {
    try {
        if (error) {
            std::rethrow_exception(error);
        }
    } catch (const Error& e) {
        return {e.kind(), e.reason(), e.what()};
    } catch (...) {
        // Told by its text alone.
    }
    return {ErrorKind::general, ErrorReason::none, errorText(error)};
}

std::string formatDuration(std::chrono::microseconds duration) {
    const bool negative = duration.count() < 0;
    const auto total = static_cast<unsigned long long>(negative ? -duration.count() : duration.count());
    const auto hours = total / 3'600'000'000ULL;
    const auto minutes = total / 60'000'000ULL % 60;
    const auto seconds = total / 1'000'000ULL % 60;
    const auto micros = total % 1'000'000ULL;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%s%llu:%02llu:%02llu.%06llu", negative ? "-" : "", hours, minutes, seconds,
                  micros);
    return buffer;
}

std::string errorText(const std::exception_ptr& error) {
    if (!error) {
        return {};
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error";
    }
}

} // namespace kelvara
