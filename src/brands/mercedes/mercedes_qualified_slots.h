#pragma once

#include "core/json.h"

#include <QByteArrayView>

#include <cstdint>
#include <optional>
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

/// One slot of a qualified array as its layout reads it: the module and member (cell or sensor)
/// it names, what its qualifier says, and its raw value (none when the record lacks it).
struct QualifiedSlot {
    Json moduleId = nullptr;
    Json memberId = nullptr;
    bool knownQualifier{true};
    bool available{true};
    std::optional<double> raw{};
};

/// A slot's status (as `slotStatus`) and its physical value, present only when it is valid.
struct QualifiedReading {
    std::string status{};
    std::optional<double> value{};
};

/// The readings of a qualified array, and for each run of `itemsPerModule` slots whether it
/// passes (`moduleRunsPass`).
struct QualifiedArray {
    std::vector<QualifiedReading> readings{};
    std::vector<bool> runsPass{};
};

/// Reads slots in wire order: an identity (module, member) repeated within the array makes the
/// later slot a duplicate; values are checked against `scale`.
QualifiedArray readQualifiedArray(const std::vector<QualifiedSlot>& items, const SlotScale& scale,
                                  std::int64_t itemsPerModule, bool shortLastRun);

} // namespace kelvara::detail
