#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelvara {

/// The path of a system program found in the system folders (/usr/sbin, /sbin, /usr/bin, /bin),
/// or on PATH when `searchPath` is set; none when it is not installed.
std::optional<std::filesystem::path> findProgram(const std::string& name, bool searchPath = false);

/// Runs a program to its end with no shell; its standard output (at most `limit` long to run).
/// Standard error is dropped unless `keepErrors`. None when it could not start, failed or ran
/// out of time (it is killed then).
std::optional<std::string> runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                                      bool keepErrors = false);

/// How this process runs the few commands that need root (network namespaces): directly when it
/// is root, otherwise through sudo, whose password prompt says why it asks.
class RootCommands {
public:
    /// None when commands can run as root (this process is root, or sudo is installed);
    /// otherwise why not.
    static std::optional<std::string> unavailableReason();
    /// True when this process is root or sudo runs commands without asking for a password.
    static bool withoutPassword();
    /// `argv` as it must be started to run as root: unchanged for root, else behind sudo with a
    /// prompt naming `why` ("to create the simulated vehicle's network").
    static std::vector<std::string> asRoot(std::vector<std::string> argv, const std::string& why);
};

} // namespace kelvara
