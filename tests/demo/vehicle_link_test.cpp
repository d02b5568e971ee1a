// A bench ended by SIGKILL leaves its network namespace and veth pair behind, and their link stays
// up beside the next bench's. The next bench's link removes the namespaces of benches that no
// longer run and keeps those of benches that do. Needs root.
#include "demo/child_process.h"
#include "demo/system_commands.h"
#include "demo/vehicle_link.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kelvara {
namespace {

using namespace std::chrono_literals;

bool ipSucceeds(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{findProgram("ip").value_or("ip").string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return runProgram(argv, 30s).has_value();
}

bool namespaceExists(const std::string& name) {
    return std::filesystem::exists("/run/netns/" + name);
}

// A bench's namespace as a run of `pid` leaves it: named after the process, a veth pair into it.
class LeftNamespace {
public:
    explicit LeftNamespace(pid_t pid)
        : m_name("kelvara-bench-" + std::to_string(pid)), m_adapter("kvt" + std::to_string(pid)) {
        m_made = ipSucceeds({"netns", "add", m_name}) && ipSucceeds({"link", "add", m_adapter, "type", "veth", "peer",
                                                                     "name", m_adapter + "v", "netns", m_name});
    }
    LeftNamespace(const LeftNamespace&) = delete;
    LeftNamespace& operator=(const LeftNamespace&) = delete;
    ~LeftNamespace() {
        ipSucceeds({"link", "delete", m_adapter});
        ipSucceeds({"netns", "delete", m_name});
    }

    bool made() const { return m_made; }
    const std::string& name() const { return m_name; }
    bool adapterExists() const { return std::filesystem::exists("/sys/class/net/" + m_adapter); }

private:
    std::string m_name;
    std::string m_adapter;
    bool m_made{false};
};

pid_t endedProcess() {
    ChildProcess ended({"/bin/true"});
    ended.waitForExit();
    return ended.pid();
}

TEST(VehicleLinkTest, RemovesTheNamespacesOfBenchesThatNoLongerRun) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to create network namespaces";
    }
    ChildProcess stillRunning({"/bin/sleep", "600"});
    const LeftNamespace abandoned(endedProcess());
    const LeftNamespace kept(stillRunning.pid());
    ASSERT_TRUE(abandoned.made() && kept.made());

    {
        const VehicleLink link;
        EXPECT_TRUE(link.exists());
        EXPECT_FALSE(namespaceExists(abandoned.name()));
        EXPECT_FALSE(abandoned.adapterExists()) << "the veth pair goes with its namespace";
        EXPECT_TRUE(namespaceExists(kept.name()));
        EXPECT_TRUE(kept.adapterExists());
    }
    stillRunning.terminate(5s);
}

} // namespace
} // namespace kelvara
