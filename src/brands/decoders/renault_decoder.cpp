#include "brands/decoders/renault_decoder.h"

#include "core/hex.h"
#include "brands/decoders/vin_bytes.h"

namespace kelvara {

Json RenaultDecoder::decodeDid(std::string_view did, QByteArrayView data) {
    Json fields = Json::object();
    if (normalizeDid(did) == "F190") {
        if (const auto vin = vinFromReplyBytes(data)) {
            fields["vin"] = *vin;
        }
    }
    return fields;
}

} // namespace kelvara
