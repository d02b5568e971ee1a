#include "brands/response_record.h"

#include "core/error.h"
#include "core/hex.h"
#include "core/text.h"

#include <cmath>
#include <sstream>

namespace kelvara {

namespace {

std::string didText(const Json& value) {
    return value.is_string() ? toUpperAscii(trimmed(value.get<std::string>())) : toUpperAscii(value.dump());
}

bool isReadOfVin(const Json& request) {
    const auto did = request.find("did");
    return did != request.end() && didText(*did) == "F190";
}

} // namespace

std::string logHex(int value) {
    std::ostringstream text;
    text << std::hex << value;
    return text.str();
}

std::vector<ReadPlanEntry> buildReadPlan(const DiagnosticProfile& profile, int defaultTarget) {
    const std::vector<Json> requests = profile.requests();
    // The VIN read first, the others in their order; pointed to, not copied again.
    std::vector<const Json*> ordered;
    std::vector<const Json*> others;
    for (const auto& request : requests) {
        if (const auto enabled = request.find("enabled"); enabled != request.end() && *enabled == Json(false)) {
            continue;
        }
        (isReadOfVin(request) ? ordered : others).push_back(&request);
    }
    ordered.insert(ordered.end(), others.begin(), others.end());

    std::vector<ReadPlanEntry> plan;
    plan.reserve(ordered.size());
    for (const Json* entry : ordered) {
        const Json& request = *entry;
        ReadPlanEntry read;
        const auto did = parseHexAddress(request.value("did", Json(nullptr)));
        if (!did) {
            throw FormatError("A read request has no DID.");
        }
        read.did = static_cast<int>(*did);
        read.didText = hex16(static_cast<std::uint16_t>(read.did));
        const Json target = request.contains("targetAddress") ? request["targetAddress"]
                                                              : request.value("target", Json(nullptr));
        read.target = static_cast<int>(parseHexAddress(target).value_or(defaultTarget));
        if (const auto label = request.find("label"); label != request.end() && label->is_string()) {
            read.label = label->get<std::string>();
        }
        if (const auto publish = request.find("publish"); publish != request.end() && *publish == Json(false)) {
            read.publish = false;
        }
        plan.push_back(std::move(read));
    }
    return plan;
}

Json makeResponseRecord(const ReadPlanEntry& read, const DoipReadResult& reply, UtcTime at) {
    Json record = objectWithRoomFor(9); // its nine members
    record["timestamp"] = formatIso8601(at);
    record["did"] = read.didText;
    record["targetAddress"] = hex16(static_cast<std::uint16_t>(read.target));
    record["label"] = read.label ? Json(*read.label) : Json(nullptr);
    record["positive"] = reply.positive;
    record["nrc"] = reply.positive || !reply.nrc ? Json(nullptr) : Json(*reply.nrc);
    record["pendingCount"] = reply.pendingCount;
    record["uds"] = spacedHex(reply.fullResponse);
    record["data"] = spacedHex(reply.data);
    return record;
}

bool hasBatteryFields(const Json& fields) {
    for (const auto& [key, value] : fields.items()) {
        if (key != "vin" && key != "Mileage" && key != "Ambient Temperature") {
            return true;
        }
    }
    return false;
}

void mergeDecodedFields(Json& decoded, const Json& fields) {
    for (const auto& [key, value] : fields.items()) {
        if (value.is_number_float() && !std::isfinite(value.get<double>())) {
            continue;
        }
        const auto earlier = decoded.find(key);
        if (value.is_array() && earlier != decoded.end() && earlier->is_array()) {
            Json joined = *earlier;
            joined.insert(joined.end(), value.begin(), value.end());
            decoded[key] = std::move(joined);
        } else {
            decoded[key] = value;
        }
    }
}

} // namespace kelvara
