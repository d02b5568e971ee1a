#pragma once

#include <QByteArrayView>

#include <cstdint>

namespace kelvara {

/// CRC-32 of `bytes` as zlib computes it (the polynomial of gzip and PNG).
std::uint32_t crc32Of(QByteArrayView bytes);

} // namespace kelvara
