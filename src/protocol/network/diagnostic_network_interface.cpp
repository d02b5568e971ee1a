#include "protocol/network/diagnostic_network_interface.h"

#include "core/text.h"

namespace kelvara {
namespace {

Json optionalJson(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
}

} // namespace

std::string_view adapterKindName(DiagnosticAdapterKind kind) {
    switch (kind) {
    case DiagnosticAdapterKind::wired:
        return "wired";
    case DiagnosticAdapterKind::wireless:
        return "wireless";
    case DiagnosticAdapterKind::bluetooth:
        return "bluetooth";
    case DiagnosticAdapterKind::virtual_:
        return "virtual";
    case DiagnosticAdapterKind::loopback:
        return "loopback";
    case DiagnosticAdapterKind::unknown:
        break;
    }
    return "unknown";
}

bool DiagnosticNetworkInterface::isConnected() const {
    if (!status) {
        return false;
    }
    const std::string lower = toLowerAscii(*status);
    return lower == "up" || lower == "active" || lower == "1";
}

std::string DiagnosticNetworkInterface::stableId() const {
    if (hardwareId && !hardwareId->empty()) {
        return *hardwareId;
    }
    if (macAddress && !macAddress->empty()) {
        return *macAddress;
    }
    return "interface:" + std::to_string(index);
}

Json DiagnosticNetworkInterface::toJson() const {
    Json masks = Json::object();
    for (const auto& [address, mask] : subnetMasks) {
        masks[address] = mask;
    }
    Json json = Json::object();
    json["name"] = name;
    json["index"] = index;
    json["addresses"] = addresses;
    json["subnetMasks"] = std::move(masks);
    json["macAddress"] = optionalJson(macAddress);
    json["status"] = optionalJson(status);
    json["kind"] = std::string(adapterKindName(kind));
    json["hardwareId"] = optionalJson(hardwareId);
    json["description"] = optionalJson(description);
    json["gateways"] = gateways;
    json["dhcpEnabled"] = dhcpEnabled ? Json(*dhcpEnabled) : Json(nullptr);
    return json;
}

} // namespace kelvara
