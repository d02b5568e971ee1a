#pragma once

#include "demo/subnet_claim.h"

#include <optional>
#include <string>
#include <vector>

namespace kelvara::test {

/// A network namespace of the test's own, with its loopback up and the given IPv4 addresses
/// (for example "169.254.10.1/16") on it; removed on destruction. Needs root: `available()` says
/// why not when it cannot be made, so the test can skip with that reason. Several may exist at once.
class NetworkNamespace {
public:
    explicit NetworkNamespace(const std::vector<std::string>& addresses);
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;
    ~NetworkNamespace();

    bool available() const { return m_error.empty(); }
    const std::string& unavailableReason() const { return m_error; }
    const std::string& name() const { return m_name; }

    /// Runs the ip program with `arguments` on this namespace ("ip -n <name> ..."); its standard
    /// output when it succeeded, none otherwise.
    std::optional<std::string> ip(const std::vector<std::string>& arguments) const;

    /// Runs `argv` inside the namespace: the argument prefix for a child program.
    std::vector<std::string> execPrefix() const;

    /// While alive, the calling thread is inside the namespace (sockets made then stay there).
    class Scope {
    public:
        explicit Scope(const NetworkNamespace& space);
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        ~Scope();

    private:
        int m_previous = -1;
    };

private:
    std::string m_name;
    std::string m_error;
    bool m_created = false;
};

/// A veth pair from the caller's namespace into `space`: the local end `localName` holds
/// `localAddress` and the far end `peerAddress` (both "a.b.c.d/len", with their subnet
/// broadcast), both up and carrying. Removed on destruction.
class VethPair {
public:
    VethPair(const NetworkNamespace& space, std::string localName, const std::string& localAddress,
             const std::string& peerAddress);
    VethPair(const VethPair&) = delete;
    VethPair& operator=(const VethPair&) = delete;
    ~VethPair();

    bool available() const { return m_error.empty(); }
    const std::string& unavailableReason() const { return m_error; }
    const std::string& localName() const { return m_local; }

private:
    std::string m_local;
    std::string m_error;
    bool m_created = false;
};

/// A test subnet: slots 100..163, apart from those of the demonstration bench.
class SubnetClaim : public kelvara::SubnetClaim {
public:
    SubnetClaim() : kelvara::SubnetClaim(100, 64, "kelvara-test-subnet-") {}
};

} // namespace kelvara::test
