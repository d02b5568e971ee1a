#pragma once

// The form of the data lines between the program and its TLS worker, {"data":"<Base64>"}. Each
// side writes its data in this compact form and reads a line in it without the JSON parser; a
// line in any other form goes through the parser. Plain C++, for the worker and the program.

#include <algorithm>
#include <optional>
#include <string_view>

namespace kelvara::vehicle_tls {

inline constexpr std::string_view kDataLineStart = R"({"data":")";
inline constexpr std::string_view kDataLineEnd = R"("})";

/// The Base64 text of `line` (without its line feed) when the line is in the compact data form
/// with nothing but Base64 characters in the text; nullopt for any other line. A JSON parser
/// reads such a line as an object whose only member "data" is this text.
inline std::optional<std::string_view> compactDataText(std::string_view line) {
    if (line.size() < kDataLineStart.size() + kDataLineEnd.size() || !line.starts_with(kDataLineStart) ||
        !line.ends_with(kDataLineEnd)) {
        return std::nullopt;
    }
    const std::string_view text = line.substr(kDataLineStart.size(),
                                              line.size() - kDataLineStart.size() - kDataLineEnd.size());
    const auto isBase64Character = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
               c == '=';
    };
    if (!std::all_of(text.begin(), text.end(), isBase64Character)) {
        return std::nullopt;
    }
    return text;
}

} // namespace kelvara::vehicle_tls
