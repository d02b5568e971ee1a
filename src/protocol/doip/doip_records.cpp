#include "protocol/doip/doip_records.h"

#include "core/hex.h"

namespace kelvara {

DoipReadResult DoipReadResult::from(int targetAddress, int did, const DoipUdsResult& result) {
    return DoipReadResult{targetAddress,       did,        result.positive,    result.data,
                          result.fullResponse, result.nrc, result.pendingCount};
}

Json DoipReadResult::toJson() const {
    Json json = Json::object();
    json["targetAddress"] = hex16(static_cast<std::uint16_t>(targetAddress));
    json["did"] = hex16(static_cast<std::uint16_t>(did));
    json["positive"] = positive;
    json["data"] = spacedHex(data);
    json["fullResponse"] = spacedHex(fullResponse);
    json["nrc"] = nrc ? Json(*nrc) : Json(nullptr);
    json["pendingCount"] = pendingCount;
    return json;
}

Json DoipVehicle::toJson() const {
    Json json = Json::object();
    json["ip"] = ip;
    json["port"] = port;
    json["vin"] = vin;
    json["logicalAddress"] = hex16(static_cast<std::uint16_t>(logicalAddress));
    json["eid"] = eid;
    json["gid"] = gid;
    json["protocolVersion"] = protocolVersion;
    json["furtherAction"] = furtherAction;
    json["raw"] = spacedHex(raw);
    return json;
}

} // namespace kelvara
