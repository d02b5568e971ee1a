#include "kit/network_namespace.h"

#include "kit/child_process.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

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

VethPair::VethPair(const NetworkNamespace& space, std::string localName, const std::string& localAddress,
                   const std::string& peerAddress)
    : m_local(std::move(localName)) {
    const std::string ip = ipProgram();
    const std::string peer = m_local + "p";
    if (!space.available()) {
        m_error = space.unavailableReason();
        return;
    }
    if (!runQuietly({ip, "link", "add", m_local, "type", "veth", "peer", "name", peer, "netns", space.name()})) {
        m_error = "cannot create the veth pair " + m_local;
        return;
    }
    m_created = true;
    const std::vector<std::vector<std::string>> steps = {
        {ip, "addr", "add", localAddress, "broadcast", "+", "dev", m_local},
        {ip, "-n", space.name(), "addr", "add", peerAddress, "broadcast", "+", "dev", peer},
        {ip, "-n", space.name(), "link", "set", peer, "up"},
        {ip, "link", "set", m_local, "up"},
    };
    for (const auto& step : steps) {
        if (!runQuietly(step)) {
            m_error = "cannot configure the veth pair " + m_local;
            return;
        }
    }
    // The kernel reports the carrier a moment after both ends are up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    const std::string operstate = "/sys/class/net/" + m_local + "/operstate";
    for (std::string state; std::chrono::steady_clock::now() < deadline;) {
        std::ifstream(operstate) >> state;
        if (state == "up") {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_error = "the veth pair " + m_local + " has no carrier";
}

VethPair::~VethPair() {
    if (m_created) {
        runQuietly({ipProgram(), "link", "delete", m_local}); // takes the far end with it
    }
}

SubnetClaim::SubnetClaim() {
    for (int i = 0; i < 64 && m_slot < 0; ++i) {
        const int slot = 100 + (::getpid() + i) % 64;
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string name = "kelvara-test-subnet-" + std::to_string(slot);
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
            m_fd = fd;
            m_slot = slot;
        } else if (fd >= 0) {
            ::close(fd);
        }
    }
}

SubnetClaim::~SubnetClaim() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

std::string SubnetClaim::address(int host) const {
    return "169.254." + std::to_string(m_slot) + "." + std::to_string(host);
}

} // namespace kelvara::test
