#pragma once

#include <algorithm>
#include <ostream>

namespace kelvara {

/// A failed system call N in an elevated mode gives this + N as its result code.
inline constexpr int kSystemFailureBase = 1000;

/// How an elevated mode ends: its result code as the last line of `out`, because exit statuses
/// have only eight bits, and min(code, 255) as the exit status.
inline int reportElevatedResult(std::ostream& out, int code) {
    out << code << '\n' << std::flush;
    return std::min(code, 255);
}

} // namespace kelvara
