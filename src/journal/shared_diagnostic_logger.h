#pragma once

#include "core/json.h"

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace kelvara {

class LoggerService;

/// The face of the process logger that other components write through.
class SharedDiagnosticLogger {
public:
    explicit SharedDiagnosticLogger(LoggerService& service) : m_service(service) {}

    void i(std::string_view message, std::optional<Json> data = {});
    void w(std::string_view message, std::optional<Json> data = {}, std::exception_ptr error = {},
           std::optional<std::string> stackTrace = {});
    void e(std::string_view message, std::exception_ptr error = {}, std::optional<std::string> stackTrace = {},
           std::optional<Json> data = {});
    void d(std::string_view message, Json data);
    /// F "Unhandled application error", for failures nothing else caught.
    void f(std::exception_ptr error, std::optional<std::string> stackTrace = {});

    LoggerService& service() const { return m_service; }

private:
    LoggerService& m_service;
};

} // namespace kelvara
