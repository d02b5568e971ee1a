#include "kit/capturing_log.h"

#include <algorithm>

namespace kelvara::test {

bool CapturingLog::contains(const std::string& text) const {
    return std::any_of(m_lines->begin(), m_lines->end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

std::string CapturingLog::joined() const {
    std::string text;
    for (const auto& line : *m_lines) {
        text += line + "\n";
    }
    return text;
}

} // namespace kelvara::test
