#include "kit/network_namespace.h"

#include "demo/system_commands.h"
#include "kit/child_process.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace kelvara::test {
namespace {

std::string ipProgram() {
    return findProgram("ip").value_or("").string();
}

bool runQuietly(const std::vector<std::string>& argv) {
    return runProgram(argv, std::chrono::seconds(30)).has_value();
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

std::vector<std::string> NetworkNamespace::execPrefix() const {
    return {ipProgram(), "netns", "exec", m_name};
}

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

} // namespace kelvara::test
