#pragma once

#include "core/error.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <string>
#include <vector>

namespace kelvara {

/// A program that could not be started or did not run to its end. "ProcessException: <message>".
class ProcessError : public Error {
public:
    explicit ProcessError(const std::string& message);
    const std::string& message() const { return m_message; }

private:
    std::string m_message;
};

/// What a finished program left: its exit code and what it wrote.
struct ProcessResult {
    int exitCode{0};
    std::string standardOutput{};
    std::string standardError{};
};

/// Starts `program` (an absolute path; nothing is looked up on PATH and no shell is involved)
/// with `arguments`, and completes when it has ended. Each output stream keeps at most its first
/// kProcessOutputLimit bytes. ProcessError when it cannot be started or ends by a signal; TimeoutError
/// when it runs longer than `limit`, after it has been killed.
[[nodiscard]] QCoro::Task<ProcessResult> runProcess(std::string program, std::vector<std::string> arguments,
                                                    std::chrono::milliseconds limit);

inline constexpr qsizetype kProcessOutputLimit = 64 * 1024;

} // namespace kelvara
