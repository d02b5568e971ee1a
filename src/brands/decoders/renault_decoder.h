#pragma once

#include "core/json.h"

#include <QByteArrayView>

#include <string_view>

namespace kelvara {

/// Decoder for every brand that is neither Mercedes-Benz nor Volvo: only the VIN is known.
class RenaultDecoder {
public:
    /// {"vin": text} for a valid F190 reply, otherwise an empty object. Never fails.
    static Json decodeDid(std::string_view did, QByteArrayView data);
};

} // namespace kelvara
