#include "brands/mercedes/mercedes_decode_result.h"

#include <algorithm>

namespace kelvara {
namespace {

bool hasReportKey(const Json& record, std::string_view key) {
    if (!record.is_object()) {
        return false;
    }
    const auto it = record.find("reportKey");
    return it != record.end() && it->is_string() && it->get_ref<const std::string&>() == key;
}

} // namespace

Json MercedesDecodeResult::toJson() const {
    Json json = Json::object();
    json["fields"] = fields;
    json["observations"] = observations;
    json["warnings"] = warnings;
    json["fieldEvidence"] = fieldEvidence;
    return json;
}

Json MercedesDecodeResult::toSupplementalJson() const {
    Json json = toJson();
    Json moved = std::move(json["warnings"]);
    json.erase("warnings");
    json["warnings"] = std::move(moved);
    return json;
}

void eraseEvidenceOf(std::vector<Json>& evidence, std::string_view key) {
    std::erase_if(evidence, [key](const Json& record) { return hasReportKey(record, key); });
}

const Json* firstEvidenceOf(const std::vector<Json>& evidence, std::string_view key) {
    const auto it = std::find_if(evidence.begin(), evidence.end(),
                                 [key](const Json& record) { return hasReportKey(record, key); });
    return it == evidence.end() ? nullptr : &*it;
}

} // namespace kelvara
