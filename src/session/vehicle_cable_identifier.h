#pragma once

#include "protocol/network/diagnostic_network_interface.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kelvara {

/// The cable guide: finds the vehicle adapter among several wired adapters by watching which
/// one goes away when the user unplugs the vehicle cable and comes back when it is plugged in
/// again. Adapters are told apart by their stable ids; only connected wired adapters count.
class VehicleCableIdentifier {
public:
    /// Remembers the connected wired adapters of `adapters` as the baseline.
    explicit VehicleCableIdentifier(const std::vector<DiagnosticNetworkInterface>& adapters);

    /// True when exactly one baseline adapter is gone from `adapters`; it becomes the
    /// disconnected adapter. Otherwise nothing changes.
    bool observeDisconnected(const std::vector<DiagnosticNetworkInterface>& adapters);

    /// The identified adapter's stable id: the disconnected adapter once it is back; without
    /// one (the guide started with no cable plugged in), the single connected wired adapter that
    /// is not in the baseline. None otherwise.
    std::optional<std::string> observeReconnected(const std::vector<DiagnosticNetworkInterface>& adapters) const;

    const std::set<std::string>& baseline() const { return m_baseline; }
    const std::optional<std::string>& disconnectedAdapter() const { return m_disconnectedAdapter; }

private:
    std::set<std::string> m_baseline;
    std::optional<std::string> m_disconnectedAdapter;
};

} // namespace kelvara
