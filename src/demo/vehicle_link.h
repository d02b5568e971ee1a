#pragma once

#include "demo/subnet_claim.h"

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace kelvara {

/// The cable to a simulated vehicle: a network namespace of its own and a veth pair into it,
/// with link-local addresses in a /24 claimed for this process (this side .1, the vehicle .2),
/// made as root or through sudo. The names hold this process's id, so each run has its own. The
/// side here gets a fixed hardware address, so the program knows it as the same adapter on every
/// run. Removed, with whatever still runs inside, on destruction.
class VehicleLink {
public:
    /// The address of this side of every bench's link.
    static constexpr const char* kHardwareAddress = "02:4b:56:42:00:01";

    /// Creates it; Error naming what failed, with nothing left behind.
    VehicleLink();
    VehicleLink(const VehicleLink&) = delete;
    VehicleLink& operator=(const VehicleLink&) = delete;
    ~VehicleLink();

    const std::string& namespaceName() const { return m_namespace; }
    /// The interface on this side, the program's vehicle adapter.
    const std::string& adapterName() const { return m_adapter; }
    std::string localAddress() const { return m_subnet.address(1); }
    std::string vehicleAddress() const { return m_subnet.address(2); }

    /// The prefix that runs a program inside the namespace as the user who started the bench.
    std::vector<std::string> execPrefix() const;
    /// The processes that run inside the namespace.
    std::vector<pid_t> processesInside() const;
    /// Ends what still runs inside (SIGTERM, after `grace` SIGKILL) and deletes the link and the
    /// namespace. Idempotent; never throws.
    void remove(std::chrono::milliseconds grace = std::chrono::seconds(3));
    /// Whether the namespace still exists.
    bool exists() const;

private:
    /// Deletes the namespaces that benches killed before they could remove theirs left behind:
    /// named after a process that no longer runs, with nothing inside. Their links would stay up
    /// beside this one. Best effort.
    void removeAbandonedNamespaces() const;
    std::vector<pid_t> processesIn(const std::string& space) const;
    /// The veth adapters inside `space`. Deleting one takes its far end with it at once; deleting
    /// the namespace leaves the far end to the kernel's deferred clean-up, which may come later.
    std::vector<std::string> vethAdaptersIn(const std::string& space) const;
    bool run(const std::vector<std::string>& arguments, const std::string& why) const;

    SubnetClaim m_subnet;
    std::string m_namespace;
    std::string m_adapter;
    std::string m_ip;
    bool m_created{false};
};

} // namespace kelvara
