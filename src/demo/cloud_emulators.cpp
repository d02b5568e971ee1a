#include "demo/cloud_emulators.h"

#include "core/error.h"
#include "demo/system_commands.h"

namespace kelvara {
namespace {

/// The port of the launcher's first line, "port <n>".
int listeningPort(ChildProcess& process, std::chrono::milliseconds limit, const char* what) {
    std::optional<std::string> line;
    try {
        line = process.readLine(limit);
    } catch (const Error&) {
        throw Error(std::string("the ") + what + " did not start within " + std::to_string(limit.count() / 1000) +
                    " s");
    }
    if (!line || !line->starts_with("port ")) {
        throw Error(std::string("the ") + what + " did not start");
    }
    return std::stoi(line->substr(5));
}

} // namespace

std::optional<EmulatorRuntime> EmulatorRuntime::find(const std::filesystem::path& folder) {
    const auto node = findProgram("node", true);
    if (!node) {
        return std::nullopt;
    }
    for (const char* package : {"s3rver", "dynalite"}) {
        if (!std::filesystem::exists(folder / "node_modules" / package)) {
            throw Error("The cloud emulators are not installed in " + folder.string() +
                        ": run scripts/install-deps.sh (npm ci there).");
        }
    }
    return EmulatorRuntime{*node, folder};
}

StorageEmulator::StorageEmulator(const EmulatorRuntime& runtime, const std::filesystem::path& dataFolder,
                                 const std::string& bucket, std::chrono::milliseconds startLimit)
    : m_process(ChildOptions{.argv = {runtime.node.string(), (runtime.folder / "s3rver_launcher.js").string(),
                                      dataFolder.string(), bucket},
                             .ownProcessGroup = true}) {
    m_port = listeningPort(m_process, startLimit, "storage emulator");
}

TableEmulator::TableEmulator(const EmulatorRuntime& runtime, std::chrono::milliseconds startLimit)
    : m_process(ChildOptions{.argv = {runtime.node.string(), (runtime.folder / "dynalite_launcher.js").string()},
                             .ownProcessGroup = true}) {
    m_port = listeningPort(m_process, startLimit, "table emulator");
}

void TableEmulator::delayRequests(std::chrono::milliseconds delay) {
    const std::string line = "delay " + std::to_string(delay.count());
    if (!m_process.write(line + "\n") || m_process.readLine() != line) {
        throw Error("The table emulator did not take the delay.");
    }
}

} // namespace kelvara
