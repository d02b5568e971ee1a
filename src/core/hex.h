#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace kelvara {

enum class HexCase {
    lower,
    upper
};

/// Bytes as two-digit pairs joined by `separator`: lower-case by default; logs, journals and
/// records use upper-case pairs separated by one blank (`spacedHex`).
std::string hexBytes(QByteArrayView bytes, std::string_view separator = {}, HexCase letters = HexCase::lower);

/// "01 AB 7F": the form of bytes in logs, journals and response records.
std::string spacedHex(QByteArrayView bytes);

/// A 16-bit address as four upper-case digits without prefix ("1059").
std::string hex16(std::uint16_t value);

/// A number as lower-case hexadecimal digits without leading zeros ("7f", "0"), the form of codes
/// in error texts.
std::string hexNumber(std::uint64_t value);

/// Strict hexadecimal text to bytes: pairs of digits in either case, optionally separated by
/// white space between pairs; anything else (odd digit count, a stray character) gives none.
std::optional<QByteArray> parseHexBytes(std::string_view text);

/// DID text in its one comparable form: upper-cased, then one leading "0X" removed.
std::string normalizeDid(std::string_view text);

/// Bytes written out by value, as in `bytesOf({0x22, 0xF1, 0x90})`; each value keeps its low byte.
QByteArray bytesOf(std::initializer_list<int> values);

/// The unsigned value of byte `index`; the caller has checked the bounds.
inline std::uint8_t byteAt(QByteArrayView bytes, qsizetype index) {
    return static_cast<std::uint8_t>(bytes[index]);
}

} // namespace kelvara
