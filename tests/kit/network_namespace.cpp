#include "kit/network_namespace.h"

#include "kit/child_process.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>

namespace kelvara::test {
namespace {

std::string ipProgram() {
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (::access(path, X_OK) == 0) {
            return path;
        }
    }
    return {};
}

/// Runs a program (no shell) and returns whether it exited with 0.
bool runQuietly(const std::vector<std::string>& argv) {
    const pid_t pid = ::fork();
    if (pid < 0) {
        return false;
    }
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        std::vector<char*> args;
        for (const std::string& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Tests may hold several namespaces at once (both ends of a veth pair).
std::atomic<int> namespaceCount{0};

} // namespace

NetworkNamespace::NetworkNamespace(const std::vector<std::string>& addresses)
    : m_name("kelvara_test_" + std::to_string(::getpid()) + "_" + std::to_string(namespaceCount++)) {
    const std::string program = ipProgram();
    if (::geteuid() != 0) {
        m_error = "needs root to create a network namespace";
        return;
    }
    if (program.empty()) {
        m_error = "the ip program (iproute2) is not installed";
        return;
    }
    if (!runQuietly({program, "netns", "add", m_name})) {
        m_error = "cannot create a network namespace here";
        return;
    }
    m_created = true;
    if (!runQuietly({program, "-n", m_name, "link", "set", "lo", "up"})) {
        m_error = "cannot bring up the namespace's loopback";
        return;
    }
    for (const std::string& address : addresses) {
        if (!runQuietly({program, "-n", m_name, "addr", "add", address, "dev", "lo"})) {
            m_error = "cannot add " + address + " in the namespace";
            return;
        }
    }
}

NetworkNamespace::~NetworkNamespace() {
    if (m_created) {
        runQuietly({ipProgram(), "netns", "delete", m_name});
    }
}

std::optional<std::string> NetworkNamespace::ip(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv{ipProgram(), "-n", m_name};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ChildProcess child(argv);
    child.closeInput();
    std::string output;
    for (const std::string& line : child.readAllLines()) {
        output += line + "\n";
    }
    return child.waitForExit() == 0 ? std::optional(output) : std::nullopt;
}

std::vector<std::string> NetworkNamespace::execPrefix() const { return {ipProgram(), "netns", "exec", m_name}; }

NetworkNamespace::Scope::Scope(const NetworkNamespace& space) {
    m_previous = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/run/netns/" + space.name()).c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) {
        ::close(target);
    }
    if (!entered) {
        ::close(m_previous);
        throw std::runtime_error("NetworkNamespace: cannot enter " + space.name());
    }
}

NetworkNamespace::Scope::~Scope() {
    ::setns(m_previous, CLONE_NEWNET);
    ::close(m_previous);
}

} // namespace kelvara::test
