#pragma once

#include "core/clock.h"
#include "core/json.h"
#include "protocol/network/diagnostic_network_interface.h"
#include "protocol/network/network_inventory_exception.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara {

/// The computer's network adapters and the IPv4 arithmetic the connection code needs.
///
/// A listing asks a source for the inventory items (a JSON array, one object per IPv4
/// interface) and turns them into records. At most one listing runs at a time: callers that
/// arrive while one is in flight share its result, success or failure; nothing is cached, so a
/// call after it has completed starts a new one.
class NetworkInventory {
public:
    using Interfaces = std::vector<DiagnosticNetworkInterface>;
    /// Produces the inventory items as JSON text. A source that runs past the limit is asked to
    /// stop through `stop` and its late answer is dropped.
    using Source = std::function<QCoro::Task<std::string>(std::stop_token stop)>;

    static constexpr std::chrono::milliseconds kListLimit{15'000};

    explicit NetworkInventory(Source source, std::chrono::milliseconds limit = kListLimit,
                              Clock& clock = Clock::system());

    /// Lists through this inventory's source. Fails only with NetworkInventoryException.
    [[nodiscard]] QCoro::Task<Interfaces> list();

    /// The records of an inventory answer. Anything but a JSON array fails with
    /// NetworkInventoryException("Invalid adapter information"); malformed JSON or an item of
    /// another shape with FormatError.
    static Interfaces parseWindowsInventory(std::string_view text);

    /// The kind of one inventory item, by the first rule that holds; an Ethernet adapter whose
    /// driver registration is unknown is `unknown`, never `wired`.
    static DiagnosticAdapterKind windowsAdapterKind(const Json& item);

    /// The directed broadcast address of `address` in the network of `mask`, dotted. FormatError
    /// "IPv4 address and mask required" or "Non-contiguous subnet mask".
    static std::string broadcastAddress(std::string_view address, std::string_view mask);

    /// The dotted mask of a prefix length 0..32; FormatError "Invalid IPv4 prefix" otherwise.
    static std::string prefixMask(int prefix);

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace kelvara
