#include "session/vehicle_cable_identifier.h"

#include <algorithm>
#include <iterator>

namespace kelvara {
namespace {

std::set<std::string> connectedWired(const std::vector<DiagnosticNetworkInterface>& adapters) {
    std::set<std::string> ids;
    for (const auto& adapter : adapters) {
        if (adapter.kind == DiagnosticAdapterKind::wired && adapter.isConnected()) {
            ids.insert(adapter.stableId());
        }
    }
    return ids;
}

/// The members of `from` that `without` lacks.
std::vector<std::string> difference(const std::set<std::string>& from, const std::set<std::string>& without) {
    std::vector<std::string> result;
    std::set_difference(from.begin(), from.end(), without.begin(), without.end(), std::back_inserter(result));
    return result;
}

} // namespace

VehicleCableIdentifier::VehicleCableIdentifier(const std::vector<DiagnosticNetworkInterface>& adapters)
    : m_baseline(connectedWired(adapters)) {}

bool VehicleCableIdentifier::observeDisconnected(const std::vector<DiagnosticNetworkInterface>& adapters) {
    const auto gone = difference(m_baseline, connectedWired(adapters));
    if (gone.size() != 1) {
        return false;
    }
    m_disconnectedAdapter = gone.front();
    return true;
}

std::optional<std::string>
VehicleCableIdentifier::observeReconnected(const std::vector<DiagnosticNetworkInterface>& adapters) const {
    const auto now = connectedWired(adapters);
    if (m_disconnectedAdapter) {
        return now.count(*m_disconnectedAdapter) != 0 ? m_disconnectedAdapter : std::nullopt;
    }
    const auto added = difference(now, m_baseline);
    return added.size() == 1 ? std::optional(added.front()) : std::nullopt;
}

} // namespace kelvara
