#pragma once

#include "core/json.h"

#include <string>
#include <string_view>

namespace kelvara {

/// The plate as the tables and services key it: white space and hyphens removed, upper case,
/// 2 to 12 letters A-Z and digits. ArgumentError "Enter a valid registration number." otherwise.
std::string normalizeRegistrationPlate(std::string_view typed);

/// A registration lookup record from the vehicle-data service's "result" object: identity texts,
/// model year, manufacture date, the latest mileage (with "km" derived from km, Scandinavian
/// miles or miles), the attributes (of several electric ranges the smallest) and the plate.
Json normalizeTavrelVehicle(const Json& result, const std::string& plate);

/// A registration lookup record from the open-data vehicle row and its fuel rows: brand and
/// series in the catalogue's names, engine type from the fuel descriptions, the first
/// registration date, the electric range; always to be confirmed against the catalogue.
Json normalizeRdwVehicle(const Json& vehicle, const Json& fuelRows, const std::string& plate);

} // namespace kelvara
