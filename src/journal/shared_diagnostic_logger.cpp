#include "journal/shared_diagnostic_logger.h"

#include "journal/logger_service.h"

namespace kelvara {

void SharedDiagnosticLogger::i(std::string_view message, std::optional<Json> data) {
    m_service.write(LogLevel::info, message, std::move(data));
}

void SharedDiagnosticLogger::w(std::string_view message, std::optional<Json> data, std::exception_ptr error,
                               std::optional<std::string> stackTrace) {
    m_service.write(LogLevel::warning, message, std::move(data), std::move(error), std::move(stackTrace));
}

void SharedDiagnosticLogger::e(std::string_view message, std::exception_ptr error,
                               std::optional<std::string> stackTrace, std::optional<Json> data) {
    m_service.write(LogLevel::error, message, std::move(data), std::move(error), std::move(stackTrace));
}

void SharedDiagnosticLogger::d(std::string_view message, Json data) {
    m_service.write(LogLevel::debug, message, std::move(data));
}

void SharedDiagnosticLogger::f(std::exception_ptr error, std::optional<std::string> stackTrace) {
    m_service.write(LogLevel::fatal, "Unhandled application error", std::nullopt, std::move(error),
                    std::move(stackTrace));
}

} // namespace kelvara
