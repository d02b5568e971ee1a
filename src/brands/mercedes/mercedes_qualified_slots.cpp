#include "brands/mercedes/mercedes_qualified_slots.h"

#include "brands/mercedes/mercedes_profile_reading.h"

#include <algorithm>
#include <array>
#include <set>

namespace kelvara::detail {

const SlotScale kCellVoltages{"Cell Voltages (V)", 0.5, 5.0, [](double raw) { return raw / 1000.0; }};
const SlotScale kCellTemperatures{"Cell Temperatures (C)", -40.0, 120.0, [](double raw) { return (raw - 80.0) / 2.0; }};

bool isKnownQualifier(std::int64_t qualifier) {
    static const std::array<std::int64_t, 6> known{0, 50, 90, 100, 250, 255};
    return std::find(known.begin(), known.end(), qualifier) != known.end();
}

const char* slotStatus(bool knownQualifier, bool uniqueIdentity, bool available, bool inRange) {
    return !knownQualifier   ? "unknownQualifier"
           : !uniqueIdentity ? "duplicateIdentity"
           : !available      ? "unavailableOrInvalidQualifier"
           : !inRange        ? "physicalRangeRejected"
                             : "valid";
}

bool isBlockingStatus(const std::string& status) {
    return status == "physicalRangeRejected" || status == "duplicateIdentity" || status == "unknownQualifier" ||
           status == "moduleGroupingMismatch";
}

std::vector<bool> moduleRunsPass(const std::vector<Json>& moduleIds, std::int64_t itemsPerModule, bool shortLastRun) {
    const auto count = static_cast<std::int64_t>(moduleIds.size());
    std::set<std::string> passedModules;
    std::vector<bool> passes;
    for (std::int64_t first = 0; first < count; first += itemsPerModule) {
        const std::int64_t last = std::min(count, first + itemsPerModule);
        const Json& moduleId = moduleIds[static_cast<std::size_t>(first)];
        bool pass = (shortLastRun || last - first == itemsPerModule) && !passedModules.contains(dumpCompact(moduleId));
        for (std::int64_t i = first; pass && i < last; ++i) {
            pass = moduleIds[static_cast<std::size_t>(i)] == moduleId;
        }
        if (pass) {
            passedModules.insert(dumpCompact(moduleId));
        }
        passes.push_back(pass);
    }
    return passes;
}

std::vector<const Json*> exactLayouts(const std::vector<const Json*>& layouts, std::int64_t selector,
                                      qsizetype length, const std::function<std::string(const Json&)>& what) {
    std::vector<const Json*> matching;
    for (const Json* layout : layouts) {
        const std::string name = what(*layout);
        const std::int64_t batteryType = requiredInteger(*layout, "batteryTypeId", name);
        const std::int64_t count = requiredInteger(*layout, "count", name);
        const std::int64_t stride = requiredInteger(*layout, "stride", name);
        const std::int64_t header = requiredInteger(*layout, "headerBytes", name);
        const auto total = multiplyAdd(count, stride, header);
        if (batteryType == selector && total && *total == length) {
            matching.push_back(layout);
        }
    }
    return matching;
}

} // namespace kelvara::detail
