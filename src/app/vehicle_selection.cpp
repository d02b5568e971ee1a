#include "app/vehicle_selection.h"

#include "core/error.h"
#include "core/text.h"
#include "models/input_rules.h"

#include <algorithm>
#include <charconv>

namespace kelvara {
namespace {

std::string recordText(const Json& record, std::string_view key) {
    const Json* value = optionalMember(record, key);
    return value ? jsonText(*value) : std::string();
}

} // namespace

const std::vector<SupportedBrand>& supportedVehicles() {
    static const std::vector<SupportedBrand> kVehicles{
        {"Volvo", {"EX40", "XC40", "EX90", "ES90", "EX60"}},
        {"Mercedes-Benz", {"EQE", "EQE SUV", "EQS", "EQS SUV", "CLA", "GLA", "GLB", "GLC", "C-Class"}},
        {"Renault", {"M\xC3\xA9gane E-TECH"}},
    };
    return kVehicles;
}

std::vector<std::string> supportedModels(std::string_view brand) {
    for (const auto& row : supportedVehicles()) {
        if (row.brand == brand) {
            return row.models;
        }
    }
    return {};
}

const std::vector<std::string>& lookupCountries() {
    static const std::vector<std::string> kCountries{"Sweden", "Norway", "Denmark", "Netherlands"};
    return kCountries;
}

std::vector<DiagnosticProfile> matchingProfiles(const std::vector<DiagnosticProfile>& profiles, std::string_view brand,
                                                std::string_view model) {
    const std::string wanted = comparableName(model);
    std::vector<DiagnosticProfile> matching;
    for (const auto& profile : profiles) {
        if (profile.brand() != brand) {
            continue;
        }
        const auto models = profile.models();
        if (std::any_of(models.begin(), models.end(),
                        [&](const std::string& listed) { return comparableName(listed) == wanted; })) {
            matching.push_back(profile);
        }
    }
    return matching;
}

bool vehicleDetailsReady(const RapidTestPageState& page) {
    if (!page.modelYear) {
        return false;
    }
    if (!page.variant) {
        const Json* confirmation = optionalMember(page.lookupRecord, "catalogue_confirmation_required");
        if (page.lookupRecord.empty() || (confirmation && *confirmation == true)) {
            return false;
        }
    }
    return validBatteryCapacities(page.fields.grossCapacity, page.fields.netCapacity);
}

std::optional<std::string> supportedBrandFor(std::string_view lookedUpBrand) {
    const std::string normal = comparableName(lookedUpBrand);
    for (const auto& row : supportedVehicles()) {
        if (comparableName(row.brand) == normal) {
            return row.brand;
        }
    }
    if (normal == "mercedes") {
        return std::string("Mercedes-Benz");
    }
    return std::nullopt;
}

std::string lookedUpModel(const Json& record) {
    for (const char* key : {"series", "model", "car_name"}) {
        std::string text = recordText(record, key);
        if (!trimmed(text).empty()) {
            return text;
        }
    }
    return {};
}

LookedUpVehicle supportedVehicleOf(const Json& record) {
    if (!isConfirmedBatteryElectric(toLowerAscii(recordText(record, "engine_type")))) {
        throw StateError("This registration is not confirmed as a battery electric vehicle. Choose one of the "
                         "supported electric models manually.",
                         ErrorReason::notBatteryElectric);
    }
    const std::string brand = recordText(record, "brand");
    const std::string model = lookedUpModel(record);
    const auto supportedBrand = supportedBrandFor(brand);
    const auto supportedModel = supportedBrand ? matchSupportedModel(model, supportedModels(*supportedBrand))
                                               : std::nullopt;
    if (!supportedBrand || !supportedModel) {
        throw StateError("The lookup returned " + brand + " " + model +
                             ", which is outside the supported DoIP vehicle list. Use manual selection only after "
                             "confirming the actual vehicle.",
                         ErrorReason::unsupportedVehicle);
    }
    return {*supportedBrand, *supportedModel};
}

std::string decimalText(double value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, result.ptr);
    if (text.find_first_of(".en") == std::string::npos) {
        text += ".0";
    }
    return text;
}

CapacityTexts capacityTexts(const Json& attributes) {
    VehicleVariant holder;
    holder.data = Json{{"attributes", attributes}};
    const auto text = [&](const char* name) {
        const auto value = holder.attribute(name);
        return value ? decimalText(*value) : std::string();
    };
    return {text(kGrossCapacityAttribute), text(kNetCapacityAttribute), text(kRangeAttribute)};
}

std::optional<std::string> missingCatalogueNotice(std::string_view brand, std::string_view model,
                                                  const std::vector<int>& offeredYears) {
    if (!offeredYears.empty()) {
        return std::nullopt;
    }
    return std::string(brand) + " " + std::string(model) +
           " has no battery details in the vehicle catalogue yet, so it cannot be tested. Check the model on the "
           "vehicle registration document, or look the vehicle up by its registration number. If the model is "
           "right, contact Kelvara support to have it added.";
}

int currentTestStep(const TestStepFacts& facts) {
    if (!facts.vehicleConfirmed) {
        return 1;
    }
    if (facts.hasAttemptDetails && facts.hasBatteryValues && !facts.scanError && !facts.scanCancelled &&
        !facts.scanBusy) {
        return 3;
    }
    return 2;
}

std::string vehicleSummaryLine(const RapidTestPageState& page) {
    const std::string registration = toUpperAscii(page.fields.registration);
    if (!page.variant && registration.empty()) {
        return {};
    }
    std::vector<std::string> parts;
    if (!registration.empty()) {
        parts.push_back(registration);
    }
    if (!page.variant) {
        const std::string carName = recordText(page.lookupRecord, "car_name");
        if (!carName.empty()) {
            parts.push_back(carName);
        }
    } else {
        parts.push_back((page.modelYear ? std::to_string(*page.modelYear) : std::string()) + " \xC2\xB7 " +
                        page.variant->label());
    }
    std::string line;
    for (const auto& part : parts) {
        line += (line.empty() ? "" : " \xC2\xB7 ") + part;
    }
    return line;
}

} // namespace kelvara
