#include "platform/strict_base64.h"

#include <string>

namespace kelvara {

std::optional<QByteArray> decodeStrictBase64(std::string_view text) {
    const QByteArray encoded(text.data(), static_cast<qsizetype>(text.size()));
    auto decoded = QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
    // Qt tolerates missing padding; the round trip refuses every form but the canonical one.
    if (!decoded || decoded.decoded.toBase64() != encoded) {
        return std::nullopt;
    }
    return std::move(decoded.decoded);
}

std::string encodeBase64(QByteArrayView bytes) {
    return QByteArray(bytes.data(), bytes.size()).toBase64().toStdString();
}

} // namespace kelvara
