#include "kit/hex_text.h"

#include "core/hex.h"

#include <stdexcept>
#include <string>

namespace kelvara::test {

QByteArray hex(std::string_view text) {
    auto bytes = parseHexBytes(text);
    if (!bytes) {
        throw std::invalid_argument("not hexadecimal bytes: '" + std::string(text) + "'");
    }
    return *std::move(bytes);
}

} // namespace kelvara::test
