#pragma once

#include "core/json.h"

#include <optional>
#include <string>

namespace kelvara {

/// The vehicle of one report, built from the catalogue choice, the registration lookup and the
/// form fields.
struct VehicleDetails {
    std::string brand;
    std::string model;
    std::string variantLabel;
    std::string vin;
    std::string licensePlate;
    std::string manufactureDate;
    std::optional<int> modelYear;
    std::optional<std::string> catalogueVariantId;
    std::optional<Json> catalogueSource;
    Json attributes = Json::object();
    Json lookupData = Json::object();

    /// The vehicle part of every report request: the lookup data's own keys first, then the
    /// report keys in their fixed order.
    Json toReportData() const;
};

} // namespace kelvara
