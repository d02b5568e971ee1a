#include "models/reading_format.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace kelvara {
namespace {

constexpr const char* kDegreesCelsius = "\xC2\xB0"
                                        "C";

constexpr std::array kFormats{
    ReadingFormat{"Battery SoH", "State of health", "%", 1},
    ReadingFormat{"Battery SoC", "State of charge", "%", 1},
    ReadingFormat{"State of Certified Energy", "State of certified energy", "%", 1},
    ReadingFormat{"State of Certified Range", "State of certified range", "%", 1},
    ReadingFormat{"Current", "Battery current", "A", 2},
    ReadingFormat{"Voltage", "Battery voltage", "V", 1},
    ReadingFormat{"Min Cell Voltage", "Lowest cell voltage", "V", 3},
    ReadingFormat{"Max Cell Voltage", "Highest cell voltage", "V", 3},
    ReadingFormat{"Avg Cell Voltage", "Average cell voltage", "V", 3},
    ReadingFormat{"Min Temperature", "Lowest battery temperature", kDegreesCelsius, 1},
    ReadingFormat{"Max Temperature", "Highest battery temperature", kDegreesCelsius, 1},
    ReadingFormat{"Avg Temperature", "Average battery temperature", kDegreesCelsius, 1},
    ReadingFormat{"Ambient Temperature", "Outside temperature", kDegreesCelsius, 1},
    ReadingFormat{"Mileage", "Mileage", "km", 0},
    ReadingFormat{"battery_capacity_gross", "Gross battery capacity", "kWh", 1},
    ReadingFormat{"battery_capacity_net", "Usable battery capacity", "kWh", 1},
    ReadingFormat{"electric_range", "Electric range", "km", 0},
    ReadingFormat{"charge_ac_time_min", "AC charging time", "min", 0},
    ReadingFormat{"charge_ac_time_h", "AC charging time", "h", 1},
    ReadingFormat{"charge_ac_power", "AC charging power", "kW", 1},
    ReadingFormat{"charge_dc_time_min", "DC charging time to 80 %", "min", 0},
    ReadingFormat{"charge_dc_power", "DC charging power", "kW", 1},
    ReadingFormat{"insurance_milage", "Battery warranty distance", "km", 0},
    ReadingFormat{"insurance_years", "Battery warranty", "years", 0},
    ReadingFormat{"latest_mileage_km_db", "Last recorded mileage", "km", 0},
};

std::string shortestText(double value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

std::string roundedText(double value, int maxDecimals) {
    char buffer[64];
    const int length = std::snprintf(buffer, sizeof buffer, "%.*f", maxDecimals, value);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) {
        return shortestText(value);
    }
    std::string text(buffer, static_cast<std::size_t>(length));
    if (text.find('.') != std::string::npos) {
        text.erase(text.find_last_not_of('0') + 1);
        if (text.back() == '.') {
            text.pop_back();
        }
    }
    // A small negative number that rounds to zero is zero, not "-0".
    return text == "-0" ? std::string("0") : text;
}

} // namespace

const ReadingFormat* readingFormatOf(std::string_view key) {
    for (const ReadingFormat& format : kFormats) {
        if (format.key == key) {
            return &format;
        }
    }
    return nullptr;
}

std::string readingValueText(std::string_view key, double value) {
    const ReadingFormat* format = readingFormatOf(key);
    if (!format || !std::isfinite(value)) {
        return shortestText(value);
    }
    std::string text = roundedText(value, format->maxDecimals);
    if (!format->unit.empty()) {
        text += " ";
        text += format->unit;
    }
    return text;
}

std::string readingWords(std::string_view key) {
    const ReadingFormat* format = readingFormatOf(key);
    return std::string(format ? format->words : key);
}

} // namespace kelvara
