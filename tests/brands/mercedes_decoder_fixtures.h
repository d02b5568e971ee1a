#pragma once

// Small synthetic Mercedes-Benz profiles for the decoder tests: only the members the decoders
// read, with source definitions and saved layouts made up for each case.

#include "core/json.h"

#include <QByteArray>

#include <string>
#include <vector>

namespace kelvara::test {

/// One source definition: value = (n0 + n1 * raw) / d0 at `responseByte` (62 is byte 0).
inline Json sourceField(const std::string& did, const std::string& field, int responseByte, int bits, double n0,
                        double n1, double d0 = 1.0, Json extra = Json::object()) {
    Json definition = {{"did", "0x" + did},
                       {"field", field},
                       {"response_byte", responseByte},
                       {"bit_position", 0},
                       {"bit_length", bits},
                       {"conversion", {{"n0", n0}, {"n1", n1}, {"d0", d0}}},
                       {"unit", "unit"},
                       {"response_id", "R_" + did},
                       {"parameter_id", "P_" + field},
                       {"dop_id", "D_" + field},
                       {"formula", "linear"}};
    for (const auto& [key, value] : extra.items()) {
        definition[key] = value;
    }
    return definition;
}

/// A profile of `family` with the given definitions and extra `decoder` members.
inline Json mercedesProfile(const std::string& family, std::vector<Json> definitions = {},
                            Json decoderExtra = Json::object()) {
    Json decoder = {{"family", family}};
    for (const auto& [key, value] : decoderExtra.items()) {
        decoder[key] = value;
    }
    return Json{{"id", "mercedes_test"},
                {"brand", "Mercedes-Benz"},
                {"decoder", decoder},
                {"sourceSnapshot", {{"fields", definitions}}}};
}

/// Bytes from hex text with blanks ("01 0F").
inline QByteArray bytes(const char* hex) {
    return QByteArray::fromHex(QByteArray(hex).replace(' ', ""));
}

/// A big-endian 16-bit value appended to `data`.
inline void append16(QByteArray& data, unsigned value) {
    data.append(static_cast<char>(value >> 8 & 0xFF));
    data.append(static_cast<char>(value & 0xFF));
}

/// A big-endian 32-bit value appended to `data`.
inline void append32(QByteArray& data, unsigned value) {
    append16(data, value >> 16);
    append16(data, value & 0xFFFF);
}

} // namespace kelvara::test
