#pragma once

#include "core/json.h"

#include <QByteArray>

#include <filesystem>
#include <string>

namespace kelvara::localcloud {

/// What the company authorization hands out for one vehicle: the battery controller's family,
/// the diagnostic certificate, its serial and role, and the proof for the controller's challenge.
/// Key material: never logged.
struct CompanyGrant {
    std::string family; ///< "BMS40" or "BMS50"
    std::string vin;
    QByteArray certificate;
    QByteArray serial;
    int role{};
    QByteArray proof;

    /// From a simulator scenario's "batteryController" member: "family", "vin", "certificate"
    /// (Base64), "serial" (hex), "role" (1..127), "proof" (Base64). FormatError naming the member
    /// that is missing or malformed.
    static CompanyGrant fromScenario(const Json& scenario);
    static CompanyGrant fromScenarioFile(const std::filesystem::path& file);
};

} // namespace kelvara::localcloud
