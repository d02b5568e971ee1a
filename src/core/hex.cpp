/*
 * Converts between bytes and hexadecimal text. hexBytes writes each byte as two digits from a
 * chosen digit table, and spacedHex and hex16 are fixed forms of it. parseHexBytes reads digit
 * pairs back and refuses the whole text if any part is malformed. hexNumber writes a number
 * without padding, and normalizeDid brings DID text to upper case without its prefix.
 */
#include "core/hex.h"

#include "core/text.h"

namespace kelvara {
namespace {

// The value of one hexadecimal digit in either case, or -1 for any other character, which
// parseHexBytes takes as a refusal.
int digitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

} // namespace

std::string hexBytes(QByteArrayView bytes, std::string_view separator, HexCase letters) {
    const char* digits = letters == HexCase::lower ? "0123456789abcdef" : "0123456789ABCDEF";
    std::string text;
    // Room for two digits and one separator per byte, one separator more than the text needs, so
    // no append reallocates.
    text.reserve(static_cast<std::size_t>(bytes.size()) * (2 + separator.size()));
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        if (i > 0) {
            text.append(separator);
        }
        const auto byte = byteAt(bytes, i);
        // High nibble first: byte 0xAB gives index 10 and then index 11 of the digit table.
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0F]);
    }
    return text;
}

std::string spacedHex(QByteArrayView bytes) {
    return hexBytes(bytes, " ", HexCase::upper);
}

std::string hex16(std::uint16_t value) {
    // Big-endian order, so 0x1059 becomes the bytes 0x10 and 0x59 and then the text "1059".
    const char bytes[] = {static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)};
    return hexBytes(QByteArrayView(bytes, 2), {}, HexCase::upper);
}

QByteArray bytesOf(std::initializer_list<int> values) {
    QByteArray out;
    out.reserve(static_cast<qsizetype>(values.size()));
    for (const int value : values) {
        out.append(static_cast<char>(value));
    }
    return out;
}

std::string hexNumber(std::uint64_t value) {
    std::string digits;
    // A do-while, so that zero still yields one digit, "0". Each pass prepends the lowest nibble,
    // so 0x7f gives "f" and then "7f".
    do {
        digits.insert(digits.begin(), "0123456789abcdef"[value & 0x0F]);
        value >>= 4;
    } while (value != 0);
    return digits;
}

std::optional<QByteArray> parseHexBytes(std::string_view text) {
    QByteArray bytes;
    bytes.reserve(static_cast<qsizetype>(text.size() / 2));
    std::size_t i = 0;
    while (i < text.size()) {
        if (isBlank(text[i])) {
            if (bytes.isEmpty()) {
                return std::nullopt; // white space only between pairs
            }
            while (i < text.size() && isBlank(text[i])) {
                ++i;
            }
            // Blanks that end the text have no pair after them, so they are refused too.
            if (i == text.size()) {
                return std::nullopt;
            }
            continue;
        }
        // A lone digit at the end means an odd digit count; "ABC" fails here at i = 2.
        if (i + 1 >= text.size()) {
            return std::nullopt;
        }
        const int high = digitValue(text[i]);
        const int low = digitValue(text[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        // For "7f", high is 7 and low is 15, giving the byte 0x7F.
        bytes.append(static_cast<char>(high << 4 | low));
        i += 2;
    }
    return bytes;
}

std::string normalizeDid(std::string_view text) {
    std::string upper = toUpperAscii(text);
    // Only one prefix is removed: "0x0x12" is upper-cased to "0X0X12" and becomes "0X12".
    if (upper.starts_with("0X")) {
        upper.erase(0, 2);
    }
    return upper;
}

} // namespace kelvara
