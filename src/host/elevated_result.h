#pragma once

#include <algorithm>
#include <ostream>
#include <string_view>

namespace kelvara {

/// A failed system call N in an elevated mode gives this + N as its result code.
inline constexpr int kSystemFailureBase = 1000;

/// How an elevated mode ends: its result code as the last line of `out`, because exit statuses
/// have only eight bits, and min(code, 255) as the exit status.
inline int reportElevatedResult(std::ostream& out, int code) {
    out << code << '\n' << std::flush;
    return std::min(code, 255);
}

/// The same with words for whoever started the mode: `text` on one line before the code.
inline int reportElevatedOutcome(std::ostream& out, std::string_view text, int code) {
    for (const char c : text) {
        out.put(c == '\n' ? ' ' : c);
    }
    out << '\n';
    return reportElevatedResult(out, code);
}

} // namespace kelvara
