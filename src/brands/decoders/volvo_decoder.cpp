#include "brands/decoders/volvo_decoder.h"

#include "core/hex.h"
#include "brands/decoders/renault_decoder.h"

#include <cmath>
#include <cstdint>
#include <optional>

namespace kelvara {
namespace {

std::uint32_t unsignedBigEndian(QByteArrayView data, qsizetype first, qsizetype count) {
    std::uint32_t value = 0;
    for (qsizetype i = first; i < first + count; ++i) {
        value = value << 8 | byteAt(data, i);
    }
    return value;
}

struct Measurement {
    const char* field;
    double value;
    std::optional<double> low;
    std::optional<double> high;
};

// The battery DIDs of the CMA platform; the caller has normalised the DID.
std::optional<Measurement> measure(const std::string& did, QByteArrayView data) {
    const qsizetype n = data.size();
    if (did == "496D" && n == 4) {
        return Measurement{"Battery SoH", unsignedBigEndian(data, 0, 4) / 100.0, 50.0, 110.0};
    }
    if (did == "4028" && n == 4) {
        return Measurement{"Battery SoC", unsignedBigEndian(data, 0, 4) / 100000.0, 0.0, 100.0};
    }
    if (did == "4802" && (n == 2 || n == 3)) {
        const auto raw = static_cast<std::int16_t>(unsignedBigEndian(data, 0, 2));
        return Measurement{"Current", raw / 100.0, std::nullopt, std::nullopt};
    }
    if (did == "4803" && n == 2) {
        return Measurement{"Voltage", static_cast<double>(unsignedBigEndian(data, 0, 2)), 0.0, 1000.0};
    }
    if (did == "DD01" && n >= 3) {
        return Measurement{"Mileage", static_cast<double>(unsignedBigEndian(data, 0, 3)), 0.0, 2000000.0};
    }
    if ((did == "4907" || did == "4908") && n == 3) {
        const char* field = did == "4907" ? "Max Cell Voltage" : "Min Cell Voltage";
        return Measurement{field, unsignedBigEndian(data, 1, 2) / 1000.0, 1.0, 5.0};
    }
    if ((did == "49A1" || did == "4945") && n == 2) {
        const char* field = did == "49A1" ? "Min Temperature" : "Max Temperature";
        return Measurement{field, byteAt(data, 1) - 40.0, -40.0, 100.0};
    }
    return std::nullopt;
}

} // namespace

Json VolvoDecoder::decodeDid(const Json& profile, std::string_view did, QByteArrayView data) {
    const std::string normalized = normalizeDid(did);
    if (normalized == "F190") {
        return RenaultDecoder::decodeDid(normalized, data);
    }
    Json fields = Json::object();
    const bool cma = profile.is_object() && profile.contains("id") && jsonText(profile["id"]) == "volvo_cma";
    if (!cma) {
        return fields;
    }
    const auto measurement = measure(normalized, data);
    if (!measurement || !std::isfinite(measurement->value)) {
        return fields;
    }
    if ((measurement->low && measurement->value < *measurement->low) ||
        (measurement->high && measurement->value > *measurement->high)) {
        return fields;
    }
    fields[measurement->field] = measurement->value;
    return fields;
}

} // namespace kelvara
