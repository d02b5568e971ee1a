#include "app/report_reading_fixture.h"

namespace kelvara::test {

ReportReading finishedReading() {
    VehicleDetails vehicle;
    vehicle.brand = "Volvo";
    vehicle.model = "EX40";
    vehicle.vin = kReportVin;
    ReportReading reading;
    reading.attemptDetails = vehicle;
    reading.hasBatteryValues = true;
    reading.decoded = Json{{"vin", kReportVin}};
    return reading;
}

ReportSelection volvoSelection() {
    return {.brand = "Volvo",
            .model = "EX40",
            .modelYear = 2024,
            .vinField = kReportVin,
            .grossCapacityField = "82",
            .netCapacityField = "78"};
}

} // namespace kelvara::test
