/*
 * Turns the slots of a qualified array into per-slot statuses and values, plus a check for each
 * run of module slots. readQualifiedArray converts each raw value through the given SlotScale and
 * tracks (module, member) identities in wire order. It asks slotStatus for the first rule that
 * fails, then hands the collected module ids to moduleRunsPass, which judges each run of
 * itemsPerModule slots.
 */
#include "brands/mercedes/mercedes_qualified_slots.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>

namespace kelvara::detail {

// A raw value of 3700 gives 3.7 V, inside 0.5–5.0.
const SlotScale kCellVoltages{"Cell Voltages (V)", 0.5, 5.0, [](double raw) { return raw / 1000.0; }};
// A raw value of 130 gives (130 − 80) / 2 = 25 °C. A raw value of 0 gives −40, the low bound,
// which still counts as in range.
const SlotScale kCellTemperatures{"Cell Temperatures (C)", -40.0, 120.0, [](double raw) { return (raw - 80.0) / 2.0; }};

bool isKnownQualifier(std::int64_t qualifier) {
    static const std::array<std::int64_t, 6> known{0, 50, 90, 100, 250, 255};
    return std::find(known.begin(), known.end(), qualifier) != known.end();
}

// Order matters: a slot with an unknown qualifier and a repeated identity reports only
// unknownQualifier.
const char* slotStatus(bool knownQualifier, bool uniqueIdentity, bool available, bool inRange) {
    return !knownQualifier   ? "unknownQualifier"
           : !uniqueIdentity ? "duplicateIdentity"
           : !available      ? "unavailableOrInvalidQualifier"
           : !inRange        ? "physicalRangeRejected"
                             : "valid";
}

bool isBlockingStatus(const std::string& status) {
    // unavailableOrInvalidQualifier is not listed, so a slot that is only unavailable spoils that
    // slot alone.
    return status == "physicalRangeRejected" || status == "duplicateIdentity" || status == "unknownQualifier" ||
           status == "moduleGroupingMismatch";
}

std::vector<bool> moduleRunsPass(const std::vector<Json>& moduleIds, std::int64_t itemsPerModule, bool shortLastRun) {
    const auto count = static_cast<std::int64_t>(moduleIds.size());
    std::set<std::string> passedModules;
    std::vector<bool> passes;
    // Runs start every itemsPerModule slots: with 7 slots and 3 per module the runs are [0,3),
    // [3,6) and [6,7).
    for (std::int64_t first = 0; first < count; first += itemsPerModule) {
        const std::int64_t last = std::min(count, first + itemsPerModule);
        const Json& moduleId = moduleIds[static_cast<std::size_t>(first)];
        // In that example the run [6,7) is short and passes only with shortLastRun. A module
        // already named by an earlier passing run fails the run even when all its slots agree.
        bool pass = (shortLastRun || last - first == itemsPerModule) && !passedModules.contains(dumpCompact(moduleId));
        for (std::int64_t i = first; pass && i < last; ++i) {
            pass = moduleIds[static_cast<std::size_t>(i)] == moduleId;
        }
        if (pass) {
            // Only passing runs claim their module, so a failing run does not block a later run
            // that names the same module.
            passedModules.insert(dumpCompact(moduleId));
        }
        passes.push_back(pass);
    }
    return passes;
}

QualifiedArray readQualifiedArray(const std::vector<QualifiedSlot>& items, const SlotScale& scale,
                                  std::int64_t itemsPerModule, bool shortLastRun) {
    QualifiedArray array;
    std::set<std::string> identities;
    std::vector<Json> moduleIds;
    for (const QualifiedSlot& slot : items) {
        // A slot without a raw value gets NaN. Every comparison with NaN is false, so the slot
        // fails the range check, although earlier rules in slotStatus still take precedence.
        const double value = slot.raw ? scale.physical(*slot.raw) : std::nan("");
        const bool inRange = scale.low <= value && value <= scale.high;
        // The identity is recorded even for slots that fail other checks, so it is always the
        // second occurrence that becomes the duplicate.
        const bool unique = identities.insert(dumpCompact(Json::array({slot.moduleId, slot.memberId}))).second;
        QualifiedReading reading{slotStatus(slot.knownQualifier, unique, slot.available, inRange), std::nullopt};
        if (reading.status == "valid") {
            reading.value = value;
        }
        array.readings.push_back(std::move(reading));
        moduleIds.push_back(slot.moduleId);
    }
    array.runsPass = moduleRunsPass(moduleIds, itemsPerModule, shortLastRun);
    return array;
}

} // namespace kelvara::detail
