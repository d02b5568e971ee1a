#pragma once

#include <QByteArray>

#include <chrono>
#include <cstdint>

namespace kelvara {

/// How long an address probe waits. The defaults are the probe timing of address-conflict
/// detection for IPv4 (RFC 5227): a random start delay up to `startWait`, `probeCount` probes at
/// random gaps between `gapMin` and `gapMax`, then `finalWait` for late answers.
struct ArpProbeTiming {
    std::chrono::milliseconds startWait{1000};
    int probeCount{3};
    std::chrono::milliseconds gapMin{1000};
    std::chrono::milliseconds gapMax{2000};
    std::chrono::milliseconds finalWait{2000};
};

enum class ArpProbeResult {
    free,  ///< nobody answered for the address
    inUse, ///< another machine holds or claims the address
};

/// Asks the Ethernet link `interfaceIndex` whether another machine uses `address` (host order):
/// sends ARP probes (sender address 0.0.0.0) from `hardwareAddress` and listens for an ARP
/// packet from another machine that holds the address or probes for it too. Needs CAP_NET_RAW;
/// throws NetlinkError when the packet socket fails.
ArpProbeResult probeIPv4Address(int interfaceIndex, const QByteArray& hardwareAddress, std::uint32_t address,
                                const ArpProbeTiming& timing = {});

} // namespace kelvara
