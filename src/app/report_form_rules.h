#pragma once

#include "core/error.h"
#include "core/json.h"
#include "models/vehicle_details.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelvara {

/// The texts of the report form, the ready panel and the reports page.
namespace report_text {
inline constexpr const char* kNoBatteryValues =
    "Complete a readout with decoded battery values before generating a report. Raw-only captures can be "
    "exported for analysis.";
inline constexpr const char* kSelectionChanged = "Vehicle selection changed. Read this vehicle again before reporting.";
inline constexpr const char* kVinDiffers = "The selected VIN differs from the captured vehicle VIN.";
inline constexpr const char* kVinRequired = "A valid VIN is required for the report.";
inline constexpr const char* kModelYearRequired = "Select the vehicle model year before starting the test.";
inline constexpr const char* kCapacities =
    "Confirm finite, positive battery capacities; usable capacity cannot exceed gross capacity.";
inline constexpr const char* kUnconfirmedNotice =
    "The previous report request could not be confirmed. Check Reports before retrying. A retry uses the same "
    "saved test.";
inline constexpr const char* kBalanceWarning =
    "Your report is ready, but your test balance could not be confirmed. Refresh the balance in Account before "
    "generating another report.";
inline constexpr const char* kSavedSubmissionWarning =
    "Your report is ready. A saved submission still needs confirmation; check Reports before retrying it.";
inline constexpr const char* kViewerUnavailable = "PDF viewer unavailable. Copy the report link instead.";
inline constexpr const char* kOpenFailureText =
    "Try again, or use Copy report link to open the report in your browser.";
inline constexpr const char* kLinkCopied = "Report link copied.";
inline constexpr const char* kPdfSaved = "PDF saved.";
inline constexpr const char* kDateUnavailable = "Date unavailable";
} // namespace report_text

/// What the test controller knows of the last reading.
struct ReportReading {
    std::optional<VehicleDetails> attemptDetails{};
    bool hasBatteryValues{false};
    bool cancelled{false};
    std::optional<ErrorRecord> error{};
    Json decoded = Json::object();
    std::optional<std::string> testId{}; ///< of the reading's journal
    std::optional<std::filesystem::path> traceFile{};
    Json testMetadata = Json::object(); ///< "profile_hash", "session_id", "app_version", "build_number"
};

/// The vehicle selection and the form fields as they are when the report is asked for.
struct ReportSelection {
    std::string brand{};
    std::string model{};
    std::optional<int> modelYear{};
    std::optional<std::string> profileId{};
    std::string vinField{};
    std::string manufactureDateField{};
    std::string grossCapacityField{};
    std::string netCapacityField{};
    std::string mileageField{};
};

/// The data of the report request, after the checks a report needs, in their fixed order: a
/// reading with battery values (StateError), the same vehicle selection (StateError), the typed
/// VIN matching the captured one, a valid VIN, a manufacture date without a model year and
/// valid capacities (FormatError each). A decoded mileage is kept; otherwise a typed one is sent
/// as the customer's.
Json reportDataFor(const ReportReading& reading, const ReportSelection& selection);

/// The customer notices of a report's warnings: the balance and the saved-submission notices,
/// in that order; other warnings are not shown.
std::vector<std::string> customerReportWarnings(const std::vector<std::string>& warnings);

/// A test time in this computer's local time, "Dec 14, 2026 15:04"; "Date unavailable" when the
/// value is not a readable time.
std::string reportDateText(const Json& testTime);

/// The history entry's line: licence plate, "VIN: <vin>" and the date, each only when present.
std::string historyDetailLine(const Json& entry);

} // namespace kelvara
