/*
 * Builds the JSON object that describes the vehicle in every report request. `toReportData` starts
 * from a copy of the registration lookup, overwrites the identity fields with the form values, and
 * derives the model year and manufacture date together with their precision and source. It then
 * copies selected catalogue attributes under the report's own key names through `detailAttribute`.
 * `parseModelYear` reads the lookup's year only when no year was chosen.
 */
#include "models/vehicle_details.h"

#include "core/text.h"
#include "models/input_rules.h"

#include <algorithm>
#include <climits>
#include <utility>

namespace kelvara {
namespace {

// Report keys and the catalogue's attribute names, spelled as the report API and the
// catalogue spell them ("milage" included).
constexpr std::pair<const char*, const char*> kAttributeKeys[] = {
    {"battery_capacity_gross", "Electric: Battery Capacity, Gross"},
    {"battery_capacity_net", "Electric: Battery Capacity, Net"},
    {"charge_ac_time_min", "Charge AC: Charge Time (minutes)"},
    {"charge_ac_time_h", "Charge AC: Charge Time (hours)"},
    {"charge_ac_power", "Charge AC: Charge Power"},
    {"charge_dc_time_min", "Charge DC: Charge Time, to 80% (minutes)"},
    {"charge_dc_power", "Charge DC: Charge Power"},
    {"electric_range", "Electric Range"},
    {"insurance_milage", "EV Battery (milage)"},
    {"insurance_years", "EV Battery (years)"},
};

// The lookup's model year as text: blanks around it and a leading "+" are allowed.
std::optional<int> parseModelYear(std::string_view text) {
    // Only the outer blanks are trimmed and a single leading "+" is dropped, so " +2021 " becomes
    // "2021" and then 2021.
    std::string digits = trimmed(text);
    if (digits.starts_with('+')) {
        digits.erase(0, 1);
    }
    const auto value = parseDecimalInteger(digits);
    // The range check comes before the narrowing cast, so an out-of-range number gives none
    // instead of a wrapped value.
    if (!value || *value < INT_MIN || *value > INT_MAX) {
        return std::nullopt;
    }
    return static_cast<int>(*value);
}

// A missing attribute gives null. An object yields its "authority_value", else its "value", else
// null. A list yields a value only when every item equals the first, so [64, 64] gives 64 while
// [64, 77] and [] give null. Any other value passes through as it is.
Json detailAttribute(const Json& attributes, const char* name) {
    const auto it = attributes.find(name);
    if (it == attributes.end()) {
        return nullptr;
    }
    Json value = *it;
    if (value.is_object()) {
        const auto authority = value.find("authority_value");
        value = authority != value.end() ? *authority : value.value("value", Json());
    }
    if (value.is_array()) {
        if (value.empty() ||
            std::any_of(value.begin(), value.end(), [&](const Json& item) { return item != value.front(); })) {
            return nullptr;
        }
        return value.front();
    }
    return value;
}

} // namespace

Json VehicleDetails::toReportData() const {
    const bool dateValid = validManufactureDate(manufactureDate);
    // A year set on the details always wins; the lookup's "model_year" is read only when none is
    // set.
    std::optional<int> year = modelYear;
    if (!year && lookupData.is_object()) {
        if (const auto it = lookupData.find("model_year"); it != lookupData.end()) {
            year = parseModelYear(jsonText(*it));
        }
    }
    Json report = lookupData.is_object() ? lookupData : Json::object();
    const Json lookupCarName = report.value("car_name", Json());

    report["brand"] = brand;
    report["model"] = model;
    report["vin"] = toUpperAscii(trimmed(vin));
    report["license_plate"] = trimmed(licensePlate);
    // The name is chosen in this order: brand plus variant label, then the lookup's own
    // "car_name", then brand plus model.
    if (!variantLabel.empty()) {
        report["car_name"] = brand + " " + variantLabel;
    } else if (report.contains("car_name")) {
        report["car_name"] = lookupCarName;
    } else {
        report["car_name"] = brand + " " + model;
    }
    report["variant_label"] = variantLabel;
    report["model_year"] = year ? Json(*year) : Json();
    if (dateValid) {
        report["manufacture_date"] = manufactureDate;
    } else {
        // Without a valid date the year stands in with a zero month and day, so 2021 gives
        // "2021-00-00". With no year the date is null.
        report["manufacture_date"] = year ? Json(std::to_string(*year) + "-00-00") : Json();
    }
    report["manufacture_date_precision"] = dateValid ? "day" : "year";
    report["manufacture_date_source"] = dateValid ? "registration_provider" : "selected_model_year";
    report["actual_manufacture_date"] = dateValid ? Json(manufactureDate) : Json();
    if (catalogueVariantId) {
        report["catalogue_variant_id"] = *catalogueVariantId;
    }
    if (catalogueSource) {
        report["catalogue_source"] = *catalogueSource;
    }
    report["engine_type"] = "Electric";
    // This is true only when the lookup data has no entries.
    report["manual_selection"] = lookupData.empty();
    report["automatic_vin_selection"] = false;
    // Every report key is written, and it is null when the attribute is absent or its list is
    // ambiguous, so the request always carries the full key set.
    for (const auto& [reportKey, attributeName] : kAttributeKeys) {
        report[reportKey] = detailAttribute(attributes, attributeName);
    }
    // The drivetrain is copied raw, not through `detailAttribute`, so an object or list form
    // reaches the report unchanged.
    report["drivetrain"] = attributes.value("drivetrain", Json());
    // The mileage keys are added only when "latest_mileage" is an object; otherwise only the
    // copied lookup keys stay.
    if (const auto mileage = lookupData.find("latest_mileage"); mileage != lookupData.end() && mileage->is_object()) {
        report["latest_mileage_date_db"] = mileage->value("date", Json());
        report["latest_mileage_km_db"] = mileage->value("km", Json());
    }
    return report;
}

} // namespace kelvara
