#include "demo/system_commands.h"

#include "core/error.h"
#include "demo/child_process.h"

#include <QStandardPaths>

#include <unistd.h>

namespace kelvara {

std::optional<std::filesystem::path> findProgram(const std::string& name, bool searchPath) {
    for (const char* folder : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
        const std::filesystem::path path = std::filesystem::path(folder) / name;
        if (::access(path.c_str(), X_OK) == 0) {
            return path;
        }
    }
    if (searchPath) {
        const QString found = QStandardPaths::findExecutable(QString::fromStdString(name));
        if (!found.isEmpty()) {
            return std::filesystem::path(found.toStdString());
        }
    }
    return std::nullopt;
}

std::optional<std::string> runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                                      bool keepErrors) {
    try {
        ChildOptions options{.argv = argv};
        if (keepErrors) {
            options.errorFile = "/dev/stderr";
        }
        ChildProcess child(options);
        child.closeInput();
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::string output;
        while (auto line = child.readLine(std::chrono::duration_cast<std::chrono::milliseconds>(
                   deadline - std::chrono::steady_clock::now()))) {
            output += *line + "\n";
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (child.waitForExit(std::max(left, std::chrono::milliseconds(1))) != 0) {
            return std::nullopt;
        }
        return output;
    } catch (const Error&) {
        return std::nullopt; // not started or out of time; the child is killed with its handle
    }
}

std::optional<std::string> RootCommands::unavailableReason() {
    if (::geteuid() == 0 || findProgram("sudo")) {
        return std::nullopt;
    }
    return "administrator rights are needed for the simulated vehicle's network namespace, and sudo is not "
           "installed: start the bench as root, or install sudo and have an administrator allow you to use it "
           "(the sudo group)";
}

bool RootCommands::withoutPassword() {
    if (::geteuid() == 0) {
        return true;
    }
    const auto sudo = findProgram("sudo");
    return sudo && runProgram({sudo->string(), "-n", "true"}, std::chrono::seconds(10)).has_value();
}

std::vector<std::string> RootCommands::asRoot(std::vector<std::string> argv, const std::string& why) {
    if (::geteuid() == 0) {
        return argv;
    }
    // sudo's own escapes: %u is the user; a plain % must be doubled.
    std::string prompt = "Kelvara demonstration bench: root rights are needed " + why + ". Password for %u: ";
    std::vector<std::string> command{findProgram("sudo").value_or("/usr/bin/sudo").string(), "-p", prompt, "--"};
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

} // namespace kelvara
