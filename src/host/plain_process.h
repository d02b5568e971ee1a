#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kelvara {

/// How a program that runs as root ended: its exit code, or 128 + the signal that ended it, and
/// what it wrote to its standard output when that was asked for.
struct PlainProcessResult {
    int exitCode{0};
    std::string standardOutput{};
};

/// What a child of an elevated mode is given: no shell, no PATH lookup, and an environment of
/// its own instead of the caller's.
struct PlainProcessOptions {
    std::chrono::milliseconds limit{std::chrono::seconds(30)};
    /// Keeps at most this many bytes of standard output; without capture the child's output goes
    /// to this process's standard error, so that this process's standard output stays its own.
    bool captureOutput{false};
    std::size_t outputLimit{64 * 1024};
};

/// Runs `program` (an absolute path) with `arguments` and a fixed PATH as its only variable,
/// without Qt, and waits for its end. The child reads /dev/null, starts with every signal at its
/// default and none blocked, and leads a process group of its own. None when it cannot start; a
/// child that outlives the limit is killed with its whole group and reaped, and none is returned.
std::optional<PlainProcessResult> runPlainProcess(const std::string& program, const std::vector<std::string>& arguments,
                                                  const PlainProcessOptions& options);

} // namespace kelvara
