#include "app/report_form_rules.h"

#include "cloud/report_records.h"
#include "core/error.h"
#include "core/json.h"
#include "core/text.h"
#include "models/diagnostic_profile.h"
#include "models/input_rules.h"

#include <array>
#include <cstdio>

namespace kelvara {
namespace {

constexpr const char* kPartSeparator = "  \u00B7  ";

/// A value in text form: a string as it is, anything else as its JSON.
std::string textForm(const Json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
}

/// A member that is a non-empty string, else none; history files are read, never trusted.
std::optional<std::string> presentText(const Json& entry, const char* key) {
    if (!entry.is_object() || !entry.contains(key) || !entry[key].is_string()) {
        return std::nullopt;
    }
    std::string value = entry[key].get<std::string>();
    return value.empty() ? std::nullopt : std::optional<std::string>(std::move(value));
}

Json optionalText(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
}

void requireReading(const ReportReading& reading) {
    if (!reading.attemptDetails || !reading.hasBatteryValues || reading.cancelled || reading.error) {
        throw StateError(report_text::kNoBatteryValues, ErrorReason::reportFailed);
    }
}

std::string capturedVin(const ReportReading& reading, const ReportSelection& selection) {
    const Json* decodedVin = reading.decoded.is_object() && reading.decoded.contains("vin") &&
                                     !reading.decoded["vin"].is_null()
                                 ? &reading.decoded["vin"]
                                 : nullptr;
    return decodedVin ? textForm(*decodedVin) : selection.vinField;
}

void requireInputs(const ReportReading& reading, const ReportSelection& selection, const std::string& vin) {
    if (reading.attemptDetails->brand != selection.brand || reading.attemptDetails->model != selection.model) {
        throw StateError(report_text::kSelectionChanged, ErrorReason::vehicleSelectionChanged);
    }
    const std::string typedVin = toUpperAscii(trimmed(selection.vinField));
    if (!typedVin.empty() && typedVin != toUpperAscii(vin)) {
        throw FormatError(report_text::kVinDiffers, ErrorReason::vinMismatch);
    }
    if (!isValidVin(vin)) {
        throw FormatError(report_text::kVinRequired, ErrorReason::invalidVin);
    }
    if (!selection.modelYear && !validManufactureDate(selection.manufactureDateField)) {
        throw FormatError(report_text::kModelYearRequired);
    }
    if (!validBatteryCapacities(selection.grossCapacityField, selection.netCapacityField)) {
        throw FormatError(report_text::kCapacities, ErrorReason::batteryCapacities);
    }
}

} // namespace

Json reportDataFor(const ReportReading& reading, const ReportSelection& selection) {
    requireReading(reading);
    const std::string vin = capturedVin(reading, selection);
    requireInputs(reading, selection, vin);

    Json data = reading.attemptDetails->toReportData();
    if (reading.decoded.is_object()) {
        for (const auto& [key, value] : reading.decoded.items()) {
            data[key] = value;
        }
    }
    data["vin"] = vin;
    data["diagnostic_transport"] = "DoIP";
    data["diagnostic_profile"] = optionalText(selection.profileId);
    data["diagnostic_test_id"] = optionalText(reading.testId);
    data["diagnostic_profile_hash"] = memberOrNull(reading.testMetadata, "profile_hash");
    data["diagnostic_session_id"] = memberOrNull(reading.testMetadata, "session_id");
    data["diagnostic_app_version"] = memberOrNull(reading.testMetadata, "app_version");
    data["diagnostic_build_number"] = memberOrNull(reading.testMetadata, "build_number");

    // A mileage the vehicle reported is never replaced by a typed one.
    const bool decodedMileage = data.contains("Mileage") && !data["Mileage"].is_null();
    const std::optional<double> typedMileage = finiteNumber(selection.mileageField);
    if (!decodedMileage && typedMileage) {
        data["Mileage"] = *typedMileage;
        data["mileage_source"] = "customer";
    }
    return data;
}

std::vector<std::string> customerReportWarnings(const std::vector<std::string>& warnings) {
    const auto mentions = [&warnings](std::string_view words) {
        for (const auto& warning : warnings) {
            if (warning.find(words) != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    std::vector<std::string> notices;
    if (mentions("voucher update")) {
        notices.emplace_back(report_text::kBalanceWarning);
    }
    if (mentions("saved submission")) {
        notices.emplace_back(report_text::kSavedSubmissionWarning);
    }
    return notices;
}

std::string reportDateText(const Json& testTime) {
    static constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::optional<LocalTime> time = testTime.is_string() ? parseLocalIso8601(testTime.get<std::string>())
                                                               : std::nullopt;
    if (!time) {
        return report_text::kDateUnavailable;
    }
    const auto day = std::chrono::floor<std::chrono::days>(*time);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss clock{std::chrono::floor<std::chrono::minutes>(*time - day)};
    char text[48];
    std::snprintf(text, sizeof text, "%s %u, %d %02d:%02d", kMonths[static_cast<unsigned>(date.month()) - 1],
                  static_cast<unsigned>(date.day()), static_cast<int>(date.year()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()));
    return text;
}

std::string historyDetailLine(const Json& entry) {
    std::vector<std::string> parts;
    if (auto plate = presentText(entry, "license_plate")) {
        parts.push_back(std::move(*plate));
    }
    if (auto vin = presentText(entry, "vin")) {
        parts.push_back("VIN: " + *vin);
    }
    parts.push_back(reportDateText(memberOrNull(entry, "test_time")));
    std::string line;
    for (const auto& part : parts) {
        line += (line.empty() ? "" : kPartSeparator) + part;
    }
    return line;
}

} // namespace kelvara
