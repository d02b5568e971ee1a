/*
 * Builds and tears down the simulated vehicle's network link by running the ip program as root,
 * either directly or through RootCommands::asRoot. The constructor checks what it needs and clears
 * namespaces left by ended benches. It then creates the namespace and applies the veth steps in
 * order. m_created is the state that lets remove() do its work once, whether it is called after a
 * failed step, called directly or called from the destructor. The process and adapter listings
 * parse ip's text output and give an empty list when the command fails.
 */
#include "demo/vehicle_link.h"

#include "core/error.h"
#include "core/process_state.h"
#include "demo/bench_leftovers.h"
#include "demo/system_commands.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>

namespace kelvara {
namespace {

// The sudo prompt's reasons; a password typed once usually covers the rest.
constexpr const char* kMakeReason = "to create the simulated vehicle's network namespace";
constexpr const char* kRemoveReason = "to remove the simulated vehicle's network namespace";
// Why a user's namespace could not be made, and how to get the rights: sudo's refusal stands above.
constexpr const char* kRightsNeeded =
    ": administrator rights are needed for the simulated vehicle's network namespace, and sudo did not "
    "grant them; ask an administrator to allow you sudo (add you to the sudo group, then log in again), "
    "or start the bench as root";
// Generous: sudo may be waiting for the password.
constexpr std::chrono::seconds kRootCommandLimit{120};
} // namespace

// The initializers run before the body: the subnet claim is tried here, and m_ip is empty when ip
// cannot be found, which the body then rejects.
VehicleLink::VehicleLink()
    : m_subnet(10, 90, "kelvara-bench-subnet-"),
      m_namespace(std::string(kBenchNamePrefix) + std::to_string(::getpid())),
      m_adapter("kvb" + std::to_string(::getpid())), m_ip(findProgram("ip").value_or("").string()) {
    if (const auto reason = RootCommands::unavailableReason()) {
        throw Error(*reason);
    }
    if (m_ip.empty()) {
        throw Error("the ip program (iproute2) is not installed");
    }
    // This runs before this bench creates anything, and the pid comparison inside also skips this
    // process's own name.
    removeAbandonedNamespaces();
    if (!m_subnet.held()) {
        throw Error("no free link-local subnet: too many benches run at once");
    }
    // The rights hint is added only when the process is not root, since root being refused is not
    // a sudo matter.
    if (!run({"netns", "add", m_namespace}, kMakeReason)) {
        throw Error("the network namespace " + m_namespace + " could not be created" +
                    (::geteuid() == 0 ? std::string() : std::string(kRightsNeeded)));
    }
    // This is set before the veth steps so that remove() also deletes the namespace when one of
    // them fails.
    m_created = true;
    // With pid 4242, the adapter here is "kvb4242" and its far end inside the namespace is
    // "kvb4242v".
    const std::string peer = m_adapter + "v";
    // The order matters: the veth pair must exist, with its peer moved into the namespace, before
    // either end gets an address, and both ends come up last.
    const std::vector<std::vector<std::string>> steps = {
        {"-n", m_namespace, "link", "set", "lo", "up"},
        {"link", "add", m_adapter, "address", kHardwareAddress, "type", "veth", "peer", "name", peer, "netns",
         m_namespace},
        {"addr", "add", localAddress() + "/24", "broadcast", "+", "dev", m_adapter},
        {"-n", m_namespace, "addr", "add", vehicleAddress() + "/24", "broadcast", "+", "dev", peer},
        {"-n", m_namespace, "link", "set", peer, "up"},
        {"link", "set", m_adapter, "up"},
    };
    for (const auto& step : steps) {
        if (!run(step, kMakeReason)) {
            remove();
            throw Error("the veth pair " + m_adapter + " could not be set up");
        }
    }
}

VehicleLink::~VehicleLink() {
    remove();
}

// This returns true only when runProgram yields a result; the ip path is prepended, so arguments
// start at the ip subcommand.
bool VehicleLink::run(const std::vector<std::string>& arguments, const std::string& why) const {
    std::vector<std::string> argv{m_ip};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return runProgram(RootCommands::asRoot(argv, why), kRootCommandLimit, true).has_value();
}

std::vector<std::string> VehicleLink::execPrefix() const {
    std::vector<std::string> prefix{m_ip, "netns", "exec", m_namespace};
    if (::geteuid() != 0) {
        // Inside, the program drops back to the user: only entering the namespace needs root.
        const std::string user = std::to_string(::getuid());
        const std::string group = std::to_string(::getgid());
        // If setpriv is not found, its usual path is used; "--" ends setpriv's options so the
        // program's own arguments follow unchanged.
        prefix.insert(prefix.end(), {findProgram("setpriv").value_or("/usr/bin/setpriv").string(), "--reuid=" + user,
                                     "--regid=" + group, "--clear-groups", "--"});
    }
    return RootCommands::asRoot(prefix, "to start the simulated vehicle in its network namespace");
}

void VehicleLink::removeAbandonedNamespaces() const {
    std::error_code failure;
    // If /run/netns is missing, the error code is set and the loop simply runs zero times.
    for (const auto& entry : std::filesystem::directory_iterator("/run/netns", failure)) {
        const std::string name = entry.path().filename().string();
        const auto bench = benchOfName(name);
        // A namespace is removed only if its name parses to another bench's pid, that process has
        // ended and nothing runs inside.
        if (bench && *bench != ::getpid() && processEnded(*bench) && processesIn(name).empty()) {
            for (const auto& adapter : vethAdaptersIn(name)) {
                // Results are ignored; each deletion is best effort.
                run({"-n", name, "link", "delete", adapter}, kRemoveReason);
            }
            run({"netns", "delete", name}, kRemoveReason);
        }
    }
}

std::vector<pid_t> VehicleLink::processesInside() const {
    return processesIn(m_namespace);
}

std::vector<pid_t> VehicleLink::processesIn(const std::string& space) const {
    std::vector<std::string> argv{m_ip, "netns", "pids", space};
    const auto output = runProgram(RootCommands::asRoot(argv, kRemoveReason), kRootCommandLimit);
    std::vector<pid_t> pids;
    std::istringstream lines(output.value_or(""));
    // Reading stops at the first token that is not a number; pids 0 and 1 are skipped, so output
    // "1234 1" gives {1234}.
    for (long pid = 0; lines >> pid;) {
        if (pid > 1) {
            pids.push_back(static_cast<pid_t>(pid));
        }
    }
    return pids;
}

std::vector<std::string> VehicleLink::vethAdaptersIn(const std::string& space) const {
    // One line per adapter: "<index>: <name>@<far end>: <flags> ...".
    std::vector<std::string> argv{m_ip, "-n", space, "-o", "link", "show", "type", "veth"};
    const auto output = runProgram(RootCommands::asRoot(argv, kRemoveReason), kRootCommandLimit);
    std::vector<std::string> adapters;
    std::istringstream lines(output.value_or(""));
    for (std::string line; std::getline(lines, line);) {
        const auto start = line.find(": ");
        // For "5: kvb4242v@if6: <...>", start is 1 and end is the '@' at 11, so the name is
        // substr(3, 8) = "kvb4242v".
        const auto end = start == std::string::npos ? start : line.find_first_of("@:", start + 2);
        // end > start + 2 rejects an empty name.
        if (end != std::string::npos && end > start + 2) {
            adapters.push_back(line.substr(start + 2, end - start - 2));
        }
    }
    return adapters;
}

void VehicleLink::remove(std::chrono::milliseconds grace) {
    // This check makes remove() idempotent: the destructor after an explicit remove does nothing.
    if (!m_created) {
        return;
    }
    // Whatever runs inside is the bench's own: the namespace was made for this run.
    const auto signalAll = [](const std::vector<pid_t>& pids, const char* signal) {
        std::vector<std::string> argv{findProgram("kill").value_or("/bin/kill").string(), signal, "--"};
        for (const pid_t pid : pids) {
            argv.push_back(std::to_string(pid));
        }
        // With no pids nothing is run, so an empty list costs no root command.
        if (!pids.empty()) {
            runProgram(RootCommands::asRoot(argv, kRemoveReason), kRootCommandLimit);
        }
    };
    auto inside = processesInside();
    signalAll(inside, "-TERM");
    const auto deadline = std::chrono::steady_clock::now() + grace;
    // The loop polls every 20 ms until the namespace is empty or the grace runs out; the default 3
    // s allows about 150 polls.
    while (!inside.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        inside = processesInside();
    }
    // Only what survived the grace gets SIGKILL, and an empty list sends nothing.
    signalAll(inside, "-KILL");
    run({"link", "delete", m_adapter}, kRemoveReason); // takes the far end with it
    run({"netns", "delete", m_namespace}, kRemoveReason);
    m_created = false;
}

bool VehicleLink::exists() const {
    return std::filesystem::exists("/run/netns/" + m_namespace);
}

} // namespace kelvara
