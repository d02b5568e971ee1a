#pragma once

#include "demo/child_process.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace kelvara {

/// Where the npm emulators of cloud storage and tables live (tools/emulators, with the
/// node_modules that scripts/install-deps.sh installs) and the node that runs them.
struct EmulatorRuntime {
    std::filesystem::path node{};
    std::filesystem::path folder{};

    /// Node on PATH with the emulators of `folder`. None when node is not installed (callers may
    /// skip); Error saying how to install them when node is there but they are not.
    static std::optional<EmulatorRuntime> find(const std::filesystem::path& folder);
};

/// The storage emulator (s3rver) on a free loopback port with one bucket, its objects as files
/// under `dataFolder`; killed by its process id when destroyed.
class StorageEmulator {
public:
    StorageEmulator(const EmulatorRuntime& runtime, const std::filesystem::path& dataFolder, const std::string& bucket,
                    std::chrono::milliseconds startLimit = std::chrono::seconds(30));

    /// "http://127.0.0.1:<port>".
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    ChildProcess& process() { return m_process; }

private:
    ChildProcess m_process;
    int m_port{0};
};

/// The table emulator (dynalite) in memory on a free loopback port; killed by its process id
/// when destroyed.
class TableEmulator {
public:
    explicit TableEmulator(const EmulatorRuntime& runtime,
                           std::chrono::milliseconds startLimit = std::chrono::seconds(30));

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    ChildProcess& process() { return m_process; }

    /// Every later request is held this long before the emulator answers it.
    void delayRequests(std::chrono::milliseconds delay);

private:
    ChildProcess m_process;
    int m_port{0};
};

} // namespace kelvara
