#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara {

/// How a program that runs as root ended: its exit code, or 128 + the signal that ended it, and
/// what it wrote to its standard output when that was asked for.
struct PlainProcessResult {
    int exitCode{0};
    std::string standardOutput{};
    /// False when the wait ended while the child still ran (`leaveRunning`); `exitCode` is 0 then.
    bool ended{true};
};

/// Receives a child's output as it arrives, in pieces of any size.
using PlainProcessOutput = std::function<void(std::string_view piece)>;

/// What a child of an elevated mode is given: no shell, no PATH lookup, and an environment of
/// its own instead of the caller's.
struct PlainProcessOptions {
    std::chrono::milliseconds limit{std::chrono::seconds(30)};
    /// Keeps at most `outputLimit` bytes of standard output in the result.
    bool captureOutput{false};
    std::size_t outputLimit{64 * 1024};
    /// Whatever the child writes that is not kept: its standard error, and its standard output
    /// unless captured. Both reach this process through a pipe, never a stream of the caller's;
    /// without a receiver they are read and dropped.
    PlainProcessOutput onOutput{};
    /// A descriptor that both the child's standard output and error go to instead of pipes (a
    /// file, /dev/null): nothing is read from the child then, and a reader cannot go away.
    int outputTo{-1};
    /// A descriptor that turns readable when the child must end early (a shutdown): the child's
    /// group is then sent SIGTERM, and killed `stopGrace` later if it has not ended.
    int stopWhenReadable{-1};
    std::chrono::milliseconds stopGrace{std::chrono::seconds(5)};
    /// A stop or the limit ends only the wait, and the child runs on in its own session: for a
    /// child whose work must never be cut short by this process.
    bool leaveRunning{false};
    /// Called at least every `waitTick` while the child runs, and once after its end.
    std::function<void()> whileWaiting{};
    std::chrono::milliseconds waitTick{100};
};

/// Runs `program` (an absolute path) with `arguments` and a fixed PATH as its only variable,
/// without Qt, and waits for its end. The child reads /dev/null, writes only to pipes that this
/// process reads, starts with every signal at its default and none blocked, and leads a session
/// of its own without a terminal. None when it cannot start, was stopped, or outlived the limit;
/// a child at the limit is killed with its whole group and reaped, unless it is left running.
std::optional<PlainProcessResult> runPlainProcess(const std::string& program, const std::vector<std::string>& arguments,
                                                  const PlainProcessOptions& options);

} // namespace kelvara
