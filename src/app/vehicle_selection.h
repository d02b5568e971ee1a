#pragma once

#include "app/rapid_test_page_state.h"
#include "core/json.h"
#include "models/diagnostic_profile.h"
#include "models/vehicle_catalogue.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara {

/// The rules of the vehicle selection, as pure functions of their inputs.

/// The catalogue attribute of the electric range (the capacities are the catalogue's own).
inline constexpr const char* kRangeAttribute = "Electric Range";

/// One brand that the wired test supports, with its models in their order.
struct SupportedBrand {
    std::string brand;
    std::vector<std::string> models;
};

/// The supported brands and models, in the order the dropdowns offer them.
const std::vector<SupportedBrand>& supportedVehicles();
/// The models of `brand`; empty for a brand outside the table.
std::vector<std::string> supportedModels(std::string_view brand);
/// The registration lookup's countries, in the order the dropdown offers them.
const std::vector<std::string>& lookupCountries();

/// The loaded profiles, in load order, of `brand` that list `model` (names compared without
/// case, accents, blanks or punctuation).
std::vector<DiagnosticProfile> matchingProfiles(const std::vector<DiagnosticProfile>& profiles, std::string_view brand,
                                                std::string_view model);

/// A vehicle chosen by hand needs a model year, a variant and valid capacities; a looked-up one
/// without a catalogue variant a model year and valid capacities from the lookup.
bool vehicleDetailsReady(const RapidTestPageState& page);

/// The supported brand a looked-up brand names ("mercedes" alone means Mercedes-Benz).
std::optional<std::string> supportedBrandFor(std::string_view lookedUpBrand);
/// The first of the record's "series", "model" and "car_name" that is not blank; "" otherwise.
std::string lookedUpModel(const Json& record);

/// The supported brand and model that a registration lookup record names.
struct LookedUpVehicle {
    std::string brand;
    std::string model;
};
/// Checks a record before it is applied: battery-electric first, then brand and model. Throws
/// StateError with the text the selection panel shows.
LookedUpVehicle supportedVehicleOf(const Json& record);

/// A catalogue number as its field shows it: the shortest decimal form, whole numbers with ".0".
std::string decimalText(double value);

/// The gross, net and range texts of a variant's or a lookup's attributes; "" for a missing one.
struct CapacityTexts {
    std::string gross;
    std::string net;
    std::string range;
};
CapacityTexts capacityTexts(const Json& attributes);

/// What the manual selection says when the catalogue offers no model year for the chosen model,
/// so that an empty year list is not a silent dead end; none while it offers one.
std::optional<std::string> missingCatalogueNotice(std::string_view brand, std::string_view model,
                                                  const std::vector<int>& offeredYears);

/// The step of the progress row: 1 selecting, 2 testing, 3 reporting.
struct TestStepFacts {
    bool vehicleConfirmed{false};
    bool hasAttemptDetails{false};
    bool hasBatteryValues{false};
    bool scanError{false};
    bool scanCancelled{false};
    bool scanBusy{false};
};
int currentTestStep(const TestStepFacts& facts);

/// The second line of the vehicle summary; "" when it has none.
std::string vehicleSummaryLine(const RapidTestPageState& page);

} // namespace kelvara
