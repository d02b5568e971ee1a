#pragma once

#include "core/json.h"

#include <QByteArrayView>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The rules of the battery controller's qualified arrays (cell voltages and temperature sensors),
// shared by the core decoder's saved layouts and the readout plan's cell dumps: which layout a
// payload selects, what each slot's qualifier, identity and value make of it, and how slots
// group into modules.
namespace kelvara::detail {

/// A slot value's conversion from its raw number and the physical range it must lie in.
struct SlotScale {
    const char* reportKey;
    double low;
    double high;
    double (*physical)(double raw);
};

/// Cell voltages in millivolts.
extern const SlotScale kCellVoltages;
/// Temperatures in half degrees above -40 °C.
extern const SlotScale kCellTemperatures;

bool isKnownQualifier(std::int64_t qualifier);

/// A slot's status, the first that applies: "unknownQualifier", "duplicateIdentity",
/// "unavailableOrInvalidQualifier" (not `available`), "physicalRangeRejected", else "valid".
const char* slotStatus(bool knownQualifier, bool uniqueIdentity, bool available, bool inRange);

/// True for a status that makes the whole array untrustworthy, not just the slot.
bool isBlockingStatus(const std::string& status);

/// For each run of `itemsPerModule` slots, in order: whether all its slots name the run's first
/// module and no earlier passing run named it. A last run shorter than `itemsPerModule` passes
/// only when `shortLastRun` allows it.
std::vector<bool> moduleRunsPass(const std::vector<Json>& moduleIds, std::int64_t itemsPerModule, bool shortLastRun);

/// The layouts whose `batteryTypeId` is `selector` and whose `headerBytes` + `count` × `stride`
/// is exactly `length`. A layout without one of these integers is a FormatError naming `what`.
std::vector<const Json*> exactLayouts(const std::vector<const Json*>& layouts, std::int64_t selector,
                                      qsizetype length, const std::function<std::string(const Json&)>& what);

} // namespace kelvara::detail
