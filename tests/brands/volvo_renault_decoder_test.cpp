/*
 * Tests the DID decoders of the Renault and Volvo brands: the VIN rule both share and the scaled,
 * range-checked Volvo battery DIDs. Each case is fed to every decoder with the same bytes, so the
 * tests also show which profile decodes which DID: the VIN for all of them, battery values only
 * for the Volvo profile with id volvo_cma. An empty object means the bytes were refused.
 */
#include "brands/decoders/renault_decoder.h"
#include "brands/decoders/volvo_decoder.h"
#include "kit/hex_text.h"

#include <QByteArray>

#include <gtest/gtest.h>

namespace kelvara {
namespace {

// Profiles are plain JSON; kOtherVolvo differs from kCma only in id, and only kCma decodes battery
// DIDs here.
const Json kCma = {{"id", "volvo_cma"}, {"brand", "Volvo"}};
const Json kOtherVolvo = {{"id", "volvo_spa"}, {"brand", "Volvo"}};

using test::hex;

TEST(BrandDecoders, vinRuleIsStrictOnTheBytesAsTheyStand) {
    struct Case {
        const char* name;
        const char* did;
        QByteArray data;
        Json expected;
    };
    const Case cases[] = {
        {"valid, DID with prefix in lower case", "0xf190", "YV1XZ12345A123456", {{"vin", "YV1XZ12345A123456"}}},
        {"valid, plain DID", "F190", "VF1AB000012345678", {{"vin", "VF1AB000012345678"}}},
        {"18 bytes", "F190", "YV1XZ12345A1234567", Json::object()},
        {"16 bytes", "F190", "YV1XZ12345A12345", Json::object()},
        {"letter O", "F190", "YV1XZ12345O123456", Json::object()},
        {"letter I", "F190", "YV1XZ12345I123456", Json::object()},
        {"lower case", "F190", "yv1xz12345a123456", Json::object()},
        {"trailing blank", "F190", "YV1XZ12345A12345 ", Json::object()},
        {"other DID", "F18C", "YV1XZ12345A123456", Json::object()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RenaultDecoder::decodeDid(c.did, c.data), c.expected);
        EXPECT_EQ(VolvoDecoder::decodeDid(kOtherVolvo, c.did, c.data), c.expected);
        EXPECT_EQ(VolvoDecoder::decodeDid(kCma, c.did, c.data), c.expected);
    }
}

TEST(BrandDecoders, volvoBatteryDidsKeepToLengthsAndInclusiveRanges) {
    struct Case {
        const char* did;
        QByteArray data;
        Json expected;
    };
    const auto field = [](const char* name, double value) { return Json{{name, value}}; };
    const Json none = Json::object();
    const Case cases[] = {
        {"496D", hex("00002328"), field("Battery SoH", 90.0)},
        {"496D", hex("00001387"), none},
        {"496D", hex("00001388"), field("Battery SoH", 50.0)},
        {"496D", hex("00002AF8"), field("Battery SoH", 110.0)},
        {"496D", hex("00002AF9"), none},
        {"496D", hex("002328"), none},
        {"4028", hex("00989680"), field("Battery SoC", 100.0)},
        {"4028", hex("00989681"), none},
        {"4028", hex("00000000"), field("Battery SoC", 0.0)},
        {"4802", hex("FF9C"), field("Current", -1.0)},
        {"4802", hex("FF9C00"), field("Current", -1.0)},
        {"4802", hex("7FFF"), field("Current", 327.67)},
        {"4802", hex("FF"), none},
        {"4802", hex("FF9C0000"), none},
        {"4803", hex("0190"), field("Voltage", 400.0)},
        {"4803", hex("03E8"), field("Voltage", 1000.0)},
        {"4803", hex("03E9"), none},
        {"4803", hex("019000"), none},
        {"DD01", hex("0186A0FF"), field("Mileage", 100000.0)},
        {"DD01", hex("1E8480"), field("Mileage", 2000000.0)},
        {"DD01", hex("1E8481"), none},
        {"DD01", hex("0186"), none},
        {"4907", hex("000F3C"), field("Max Cell Voltage", 3.9)},
        {"4908", hex("000F3C"), field("Min Cell Voltage", 3.9)},
        {"4907", hex("0003E7"), none},
        {"4908", hex("001388"), field("Min Cell Voltage", 5.0)},
        {"4908", hex("001389"), none},
        {"4907", hex("0F3C"), none},
        {"49A1", hex("003C"), field("Min Temperature", 20.0)},
        {"4945", hex("0000"), field("Max Temperature", -40.0)},
        {"4945", hex("008C"), field("Max Temperature", 100.0)},
        {"49A1", hex("008D"), none},
        {"49A1", hex("003C00"), none},
        {"F446", hex("01020304"), none},
        {"F446", hex(""), none},
        {"1234", hex("0000"), none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.did) + " " + c.data.toHex().toStdString());
        const Json decoded = VolvoDecoder::decodeDid(kCma, c.did, c.data);
        // The size is checked first so an extra key fails the case; values are compared as doubles
        // because the scales yield fractions.
        ASSERT_EQ(decoded.size(), c.expected.size());
        if (!c.expected.empty()) {
            const std::string key = c.expected.begin().key();
            ASSERT_TRUE(decoded.contains(key));
            EXPECT_DOUBLE_EQ(decoded[key].get<double>(), c.expected[key].get<double>());
        }
        // The same bytes decode to nothing for any other Volvo profile or for Renault.
        EXPECT_EQ(VolvoDecoder::decodeDid(kOtherVolvo, c.did, c.data), none);
        EXPECT_EQ(RenaultDecoder::decodeDid(c.did, c.data), none);
    }
}

TEST(BrandDecoders, volvoDidTextIsNormalised) {
    EXPECT_EQ(VolvoDecoder::decodeDid(kCma, "0x496d", hex("00002328")), (Json{{"Battery SoH", 90.0}}));
    // A profile that is not an object yields nothing even for a valid DID.
    EXPECT_EQ(VolvoDecoder::decodeDid(Json::array(), "496D", hex("00002328")), Json::object());
}

} // namespace
} // namespace kelvara
