#include "protocol/network/network_inventory.h"

#include "core/async.h"
#include "core/shared_run.h"
#include "core/error.h"
#include "core/text.h"
#include "platform/ipv4_text.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <optional>

namespace kelvara {

struct NetworkInventory::State {
    Source source;
    std::chrono::milliseconds limit;
    Clock* clock;
    SharedRun<Interfaces> listing;
};

namespace {

using Interfaces = NetworkInventory::Interfaces;

// A byte-order mark, as UTF-8 bytes and as those bytes read one character each and re-encoded.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kByteOrderMarkAsLatin1 = "\xC3\xAF\xC2\xBB\xC2\xBF";

std::string_view withoutByteOrderMark(std::string_view text) {
    for (const auto mark : {kByteOrderMark, kByteOrderMarkAsLatin1}) {
        if (text.substr(0, mark.size()) == mark) {
            return text.substr(mark.size());
        }
    }
    return text;
}

std::vector<std::string> stringList(const Json& list, std::string_view key) {
    std::vector<std::string> result;
    for (const Json& element : list) {
        if (!element.is_string()) {
            throw FormatError("Member '" + std::string(key) + "' must be a list of strings.");
        }
        result.push_back(element.get<std::string>());
    }
    return result;
}

std::map<std::string, std::string> stringMap(const Json& object, std::string_view key) {
    std::map<std::string, std::string> result;
    for (const auto& [name, value] : object.items()) {
        if (!value.is_string()) {
            throw FormatError("Member '" + std::string(key) + "' must map strings to strings.");
        }
        result[name] = value.get<std::string>();
    }
    return result;
}

DiagnosticNetworkInterface interfaceFromItem(const Json& item) {
    DiagnosticNetworkInterface adapter;
    adapter.name = requireString(item, "name");
    const std::int64_t index = requireInteger(item, "index");
    if (index < INT_MIN || index > INT_MAX) {
        throw FormatError("Member 'index' must be an interface index.");
    }
    adapter.index = static_cast<int>(index);
    adapter.addresses = stringList(requireArray(item, "addresses"), "addresses");
    adapter.subnetMasks = stringMap(requireObject(item, "subnetMasks"), "subnetMasks");
    adapter.macAddress = optionalString(item, "mac");
    adapter.status = optionalString(item, "status");
    adapter.hardwareId = optionalString(item, "hardwareId");
    adapter.description = optionalString(item, "description");
    adapter.kind = NetworkInventory::windowsAdapterKind(item);
    if (const Json* gateways = optionalArray(item, "gateways")) {
        adapter.gateways = stringList(*gateways, "gateways");
    }
    adapter.dhcpEnabled = optionalBool(item, "dhcpEnabled");
    return adapter;
}

/// A number truncated toward zero or a text holding a decimal integer; anything else is none.
std::optional<std::int64_t> looseInteger(const Json& item, std::string_view key) {
    if (!item.is_object()) {
        return std::nullopt;
    }
    const auto found = item.find(key);
    if (found == item.end()) {
        return std::nullopt;
    }
    const Json& value = *found;
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        return number <= static_cast<std::uint64_t>(INT64_MAX) ? std::optional<std::int64_t>(number) : std::nullopt;
    }
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        const double number = std::trunc(value.get<double>());
        // The range check also refuses NaN and the infinities.
        if (!(number >= -9.2e18 && number <= 9.2e18)) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(number);
    }
    if (value.is_string()) {
        std::string text = trimmed(value.get<std::string>());
        if (!text.empty() && text.front() == '+') {
            text.erase(0, 1);
        }
        std::int64_t number = 0;
        const char* end = text.data() + text.size();
        const auto [rest, error] = std::from_chars(text.data(), end, number);
        if (text.empty() || error != std::errc() || rest != end) {
            return std::nullopt;
        }
        return number;
    }
    return std::nullopt;
}

std::optional<bool> flag(const Json& item, std::string_view key) {
    if (!item.is_object()) {
        return std::nullopt;
    }
    const auto found = item.find(key);
    if (found == item.end() || !found->is_boolean()) {
        return std::nullopt;
    }
    return found->get<bool>();
}

[[nodiscard]] QCoro::Task<Interfaces> loadInventory(NetworkInventory::Source source, std::chrono::milliseconds limit,
                                                    Clock* clock) {
    std::stop_source stop;
    std::exception_ptr failure;
    try {
        auto pending = source(stop.get_token());
        auto withTimeoutTask = withTimeout(std::move(pending), limit, "Listing the network adapters", *clock);
        const std::string text = co_await std::move(withTimeoutTask);
        co_return NetworkInventory::parseWindowsInventory(text);
    } catch (...) {
        failure = std::current_exception();
    }
    // A source that ran out of time may still be working: tell it to give up.
    stop.request_stop();
    try {
        std::rethrow_exception(failure);
    } catch (const NetworkInventoryException&) {
        throw;
    } catch (...) {
        throw NetworkInventoryException(errorText(std::current_exception()));
    }
}

} // namespace

NetworkInventory::NetworkInventory(Source source, std::chrono::milliseconds limit, Clock& clock)
    : m_state(std::make_shared<State>(State{std::move(source), limit, &clock, {}})) {}

QCoro::Task<Interfaces> NetworkInventory::list() {
    const auto state = m_state;
    auto shared = state->listing.join([state] { return loadInventory(state->source, state->limit, state->clock); });
    co_return co_await std::move(shared);
}

Interfaces NetworkInventory::parseWindowsInventory(std::string_view text) {
    const Json items = parseJson(trimmed(withoutByteOrderMark(text)), "adapter information");
    if (!items.is_array()) {
        throw NetworkInventoryException("Invalid adapter information");
    }
    Interfaces interfaces;
    interfaces.reserve(items.size());
    for (const Json& item : items) {
        interfaces.push_back(interfaceFromItem(item));
    }
    return interfaces;
}

DiagnosticAdapterKind NetworkInventory::windowsAdapterKind(const Json& item) {
    constexpr std::int64_t kEthernet = 6, kIeee80211 = 71, kSoftwareLoopback = 24, kTunnel = 131;
    constexpr std::int64_t kBluetoothMedium = 10, kIeee8023Medium = 14;
    const auto ifType = looseInteger(item, "ifType");
    const auto medium = looseInteger(item, "medium");
    const auto isVirtual = flag(item, "virtual");
    const auto isPhysical = flag(item, "physical");
    if (ifType == kSoftwareLoopback) {
        return DiagnosticAdapterKind::loopback;
    }
    if (medium == kBluetoothMedium) {
        return DiagnosticAdapterKind::bluetooth;
    }
    if (isVirtual == true || isPhysical == false || ifType == kTunnel) {
        return DiagnosticAdapterKind::virtual_;
    }
    if (ifType == kIeee80211) {
        return DiagnosticAdapterKind::wireless;
    }
    // Wireless LAN, wireless WAN, native 802.11, WiMAX, UWB, native 802.15.4.
    for (const std::int64_t wirelessMedium : {1, 8, 9, 12, 13, 20}) {
        if (medium == wirelessMedium) {
            return DiagnosticAdapterKind::wireless;
        }
    }
    if (isPhysical == true && (ifType == kEthernet || medium == kIeee8023Medium)) {
        return DiagnosticAdapterKind::wired;
    }
    return DiagnosticAdapterKind::unknown;
}

std::string NetworkInventory::broadcastAddress(std::string_view address, std::string_view mask) {
    const auto host = parseIPv4(address);
    const auto netmask = parseIPv4(mask);
    if (!host || !netmask) {
        throw FormatError("IPv4 address and mask required");
    }
    const std::uint32_t hostPart = ~*netmask;
    // Unsigned arithmetic wraps, so the mask 0.0.0.0 (host part all ones) counts as contiguous.
    if ((hostPart & (hostPart + 1U)) != 0) {
        throw FormatError("Non-contiguous subnet mask");
    }
    return formatIPv4(*host | hostPart);
}

std::string NetworkInventory::prefixMask(int prefix) {
    const auto mask = ipv4PrefixMask(prefix);
    if (!mask) {
        throw FormatError("Invalid IPv4 prefix");
    }
    return formatIPv4(*mask);
}

} // namespace kelvara
