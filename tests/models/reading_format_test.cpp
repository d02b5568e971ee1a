#include "models/reading_format.h"

#include <gtest/gtest.h>

#include <limits>

namespace kelvara {
namespace {

TEST(ReadingFormat, valuesShowTheirUnitAndTheDigitsTheirDecoderResolves) {
    struct Case {
        const char* key;
        double value;
        const char* shown;
    };
    const Case cases[] = {
        {"Battery SoC", 78.50192, "78.5 %"},
        {"Battery SoH", 90.0, "90 %"},
        {"Battery SoH", 90.46, "90.5 %"},
        {"Current", -12.34, "-12.34 A"},
        {"Current", -0.001, "0 A"},
        {"Voltage", 398.0, "398 V"},
        {"Voltage", 393.45000000000005, "393.5 V"},
        {"Min Cell Voltage", 3.6870000001, "3.687 V"},
        {"Max Temperature", 24.5,
         "24.5 \xC2\xB0"
         "C"},
        {"Mileage", 45678.0, "45678 km"},
        {"battery_capacity_gross", 82.0, "82 kWh"},
        {"battery_capacity_net", 90.6, "90.6 kWh"},
        {"generation", 1.5, "1.5"},
        {"Voltage", std::numeric_limits<double>::infinity(), "inf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.value));
        EXPECT_EQ(readingValueText(c.key, c.value), c.shown);
    }
}

TEST(ReadingFormat, keysAreNamedInWordsAndAnUnknownKeyNamesItself) {
    EXPECT_EQ(readingWords("Battery SoC"), "State of charge");
    EXPECT_EQ(readingWords("battery_capacity_gross"), "Gross battery capacity");
    EXPECT_EQ(readingWords("engine_power"), "engine_power");
}

} // namespace
} // namespace kelvara
