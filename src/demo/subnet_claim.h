#pragma once

#include <string>

namespace kelvara {

/// One /24 inside 169.254/16 claimed for this process among `slotCount` ones from `firstSlot`, so
/// that processes running side by side never share a subnet (and the routes of their links never
/// overlap). The claim is an abstract socket named after `tag` and the slot: the kernel drops it
/// when the process ends, and no file is left behind. A slot with an address of its subnet on an
/// interface that is up in this network namespace (a link a killed run left) is passed by.
class SubnetClaim {
public:
    SubnetClaim(int firstSlot, int slotCount, const std::string& tag);
    SubnetClaim(const SubnetClaim&) = delete;
    SubnetClaim& operator=(const SubnetClaim&) = delete;
    ~SubnetClaim();

    bool held() const { return m_slot >= 0; }
    int slot() const { return m_slot; }
    /// "169.254.<slot>.<host>".
    std::string address(int host) const;

private:
    int m_fd{-1};
    int m_slot{-1};
};

} // namespace kelvara
