#pragma once

#include "core/json.h"

#include <QByteArrayView>

#include <string_view>

namespace kelvara {

/// Decoder for Volvo profiles: the VIN for every Volvo profile, and the battery DIDs for the
/// profile "volvo_cma". A value is produced only when the data have the expected length and the
/// value lies in its plausible range.
class VolvoDecoder {
public:
    /// An empty object, {"vin": text}, or one measurement under its report field name. Never fails.
    static Json decodeDid(const Json& profile, std::string_view did, QByteArrayView data);
};

} // namespace kelvara
