#include "core/error.h"

#include <cstdio>
#include <cstdlib>

namespace kelvara {

FormatError::FormatError(const std::string& message) : Error("FormatException: " + message), m_message(message) {}

StateError::StateError(const std::string& message) : Error("Bad state: " + message), m_message(message) {}

TimeoutError::TimeoutError(std::chrono::microseconds duration, const std::string& message)
    : Error("TimeoutException after " + formatDuration(duration) + ": " + message), m_duration(duration),
      m_message(message) {}

SocketError::SocketError(const std::string& message) : Error("SocketException: " + message), m_message(message) {}

TlsHandshakeError::TlsHandshakeError(const std::string& message)
    : Error("HandshakeException: " + message), m_message(message) {}

FileSystemError::FileSystemError(const std::string& message, const std::string& path)
    : Error("FileSystemException: " + message + ", path = '" + path + "'"), m_message(message), m_path(path) {}

HttpClientError::HttpClientError(const std::string& message)
    : Error("ClientException: " + message), m_message(message) {}

ArgumentError::ArgumentError(const std::string& message)
    : Error("Invalid argument(s): " + message), m_message(message) {}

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
