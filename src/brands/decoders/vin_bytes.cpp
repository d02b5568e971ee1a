#include "brands/decoders/vin_bytes.h"

#include <algorithm>

namespace kelvara {

std::optional<std::string> vinFromReplyBytes(QByteArrayView data) {
    if (data.size() != 17) {
        return std::nullopt;
    }
    const bool strict = std::all_of(data.begin(), data.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z' && c != 'I' && c != 'O' && c != 'Q');
    });
    if (!strict) {
        return std::nullopt;
    }
    return std::string(data.data(), static_cast<std::size_t>(data.size()));
}

} // namespace kelvara
