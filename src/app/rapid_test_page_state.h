#pragma once

#include "core/json.h"
#include "models/diagnostic_profile.h"
#include "models/vehicle_catalogue.h"
#include "models/vehicle_details.h"
#include "session/vehicle_cable_identifier.h"
#include "session/vehicle_connection_settings.h"

#include <optional>
#include <string>

namespace kelvara {

/// The text fields of the test page. Only the registration is typed by the user; the vehicle
/// selection and the test flow fill the rest, the connection settings from the profile.
struct RapidTestPageFields : VehicleConnectionFields {
    std::string registration{};
    std::string manufactureDate{};
    std::string grossCapacity{};
    std::string netCapacity{};
    std::string range{};
    std::string mileage{};
};

/// The state of the test page: the vehicle selection, the test status panel and the attempt.
/// Part of the main window's state; the window's own flags (busy, area, failures, the adapter
/// list, `readingStarted`) stay in ShellState.
struct RapidTestPageState {
    // Vehicle selection: brand and model always name a row of the supported vehicles.
    std::string brand{"Volvo"};
    std::string model{"EX40"};
    bool manualMode{false};
    bool vehicleConfirmed{false};
    std::optional<std::string> selectionNotice{};
    Json lookupRecord = Json::object(); ///< the applied registration lookup, empty when chosen by hand
    std::optional<DiagnosticProfile> profile{};
    std::optional<VehicleVariant> variant{};
    std::optional<int> modelYear{};

    // Test status panel and attempt.
    bool testInProgress{false};
    bool connectionCheckRunning{false};
    bool networkPreparationRunning{false};
    bool helpVisible{false};
    std::optional<VehicleCableIdentifier> cableGuide{};
    bool reconnectStep{false};
    std::optional<std::string> cableNotice{};
    std::optional<std::string> identifiedAdapter{}; ///< stable id found by the cable guide or prepared
    std::optional<std::string> reuseTestId{};
    std::optional<std::string> supportReference{};
    std::optional<std::string> supportMessage{};
    std::optional<VehicleDetails> attemptDetails{};
    bool tlsEnabled{false};

    RapidTestPageFields fields{};
};

} // namespace kelvara
