#pragma once

#include "core/json.h"

#include <QByteArray>

#include <string>
#include <utility>
#include <vector>

namespace kelvara::localcloud {

/// What a battery report shows, read from the submitted report payload.
struct BatteryReportContent {
    std::string vehicle; ///< car name, else brand and model
    std::string vin;
    std::string licensePlate;  ///< empty when the payload has none
    std::string stateOfHealth; ///< "93.5 %", or "not reported"
    std::string testDate;      ///< YYYY-MM-DD, from the certificate id
    std::string certificateId;
    /// The other numbers, each named in words with its value and unit, in payload order.
    std::vector<std::pair<std::string, std::string>> readings;

    /// The payload must hold a certificate id and a VIN of their patterns; FormatError otherwise.
    static BatteryReportContent fromPayload(const Json& payload);
};

/// The battery report as an A4 PDF document. Needs a QGuiApplication (fonts).
QByteArray renderBatteryReportPdf(const BatteryReportContent& content);

} // namespace kelvara::localcloud
