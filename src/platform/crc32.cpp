#include "platform/crc32.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace kelvara {

std::uint32_t crc32Of(QByteArrayView bytes) {
    uLong crc = crc32(0L, nullptr, 0);
    // zlib takes at most a uInt of bytes per call.
    constexpr qsizetype kChunk = std::numeric_limits<uInt>::max();
    for (qsizetype offset = 0; offset < bytes.size(); offset += kChunk) {
        const auto length = static_cast<uInt>(std::min(kChunk, bytes.size() - offset));
        crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data() + offset), length);
    }
    return static_cast<std::uint32_t>(crc);
}

} // namespace kelvara
