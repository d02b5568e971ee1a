#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvara {

/// `text` without leading and trailing white space (ASCII blanks, tabs and line breaks).
std::string trimmed(std::string_view text);

/// ASCII case mapping; other bytes (UTF-8 sequences included) stay as they are.
std::string toUpperAscii(std::string_view text);
std::string toLowerAscii(std::string_view text);

/// How much of a text from outside (a service's message) an error keeps, cut only once redacted:
/// enough for any real message, while a peer's answer of many kilobytes does not travel whole
/// into every log line and dialog.
inline constexpr std::size_t kQuotedTextLimit = 1024;

/// The longest prefix of UTF-8 `text` of at most `maxBytes` bytes that does not end inside a
/// character (a text that is not UTF-8 is cut where no continuation byte follows).
std::string_view utf8Prefix(std::string_view text, std::size_t maxBytes);

/// A decimal integer written as digits with an optional leading "-", nothing else (no blanks,
/// no "+"); none when it does not fit a 64-bit integer.
std::optional<std::int64_t> parseDecimalInteger(std::string_view text);

} // namespace kelvara
