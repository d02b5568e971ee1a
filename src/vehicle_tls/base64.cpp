#include "vehicle_tls/base64.h"

#include "vehicle_tls/worker_error.h"

#include <array>

namespace kelvara::vehicle_tls {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int kPadding = -2;
constexpr int kInvalid = -1;

constexpr std::array<int, 256> makeDecodeTable() {
    std::array<int, 256> table{};
    for (int& value : table) {
        value = kInvalid;
    }
    for (int i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(kAlphabet[i])] = i;
    }
    table['='] = kPadding;
    return table;
}

constexpr std::array<int, 256> kDecode = makeDecodeTable();

} // namespace

std::string encodeBase64(const unsigned char* data, std::size_t size) {
    std::string text;
    appendBase64(text, data, size);
    return text;
}

void appendBase64(std::string& text, const unsigned char* data, std::size_t size) {
    std::size_t out = text.size();
    text.resize(out + (size + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const unsigned value = (unsigned{data[i]} << 16) | (unsigned{data[i + 1]} << 8) | data[i + 2];
        text[out++] = kAlphabet[(value >> 18) & 63];
        text[out++] = kAlphabet[(value >> 12) & 63];
        text[out++] = kAlphabet[(value >> 6) & 63];
        text[out++] = kAlphabet[value & 63];
    }
    if (const std::size_t rest = size - i; rest > 0) {
        const unsigned value = (unsigned{data[i]} << 16) | (rest == 2 ? unsigned{data[i + 1]} << 8 : 0U);
        text[out++] = kAlphabet[(value >> 18) & 63];
        text[out++] = kAlphabet[(value >> 12) & 63];
        text[out++] = rest == 2 ? kAlphabet[(value >> 6) & 63] : '=';
        text[out] = '=';
    }
}

Bytes decodeBase64Strict(std::string_view text) {
    if (text.size() % 4 != 0) {
        throw WorkerError(ErrorKind::base64, "Base64 text length is not a multiple of four.");
    }
    Bytes bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int values[4];
        for (std::size_t k = 0; k < 4; ++k) {
            values[k] = kDecode[static_cast<unsigned char>(text[i + k])];
            if (values[k] == kInvalid) {
                throw WorkerError(ErrorKind::base64, "Base64 text has a character outside the alphabet at offset " +
                                                         std::to_string(i + k) + ".");
            }
        }
        // Padding may only fill the last one or two places of the final quantum.
        const bool padded2 = values[2] == kPadding;
        const bool padded3 = values[3] == kPadding;
        if (values[0] == kPadding || values[1] == kPadding || (padded2 && !padded3) ||
            ((padded2 || padded3) && !last)) {
            throw WorkerError(ErrorKind::base64, "Base64 text has misplaced padding.");
        }
        const unsigned value = (unsigned(values[0]) << 18) | (unsigned(values[1]) << 12) |
                               (padded2 ? 0U : unsigned(values[2]) << 6) | (padded3 ? 0U : unsigned(values[3]));
        // Bits that padding drops must be zero, so that each byte string has exactly one text.
        const unsigned droppedBits = padded2 ? 0xFFFFU : padded3 ? 0xFFU : 0U;
        if ((value & droppedBits) != 0) {
            throw WorkerError(ErrorKind::base64, "Base64 text has non-zero padding bits.");
        }
        bytes.push_back(static_cast<unsigned char>(value >> 16));
        if (!padded2) {
            bytes.push_back(static_cast<unsigned char>(value >> 8));
        }
        if (!padded3) {
            bytes.push_back(static_cast<unsigned char>(value));
        }
    }
    return bytes;
}

} // namespace kelvara::vehicle_tls
