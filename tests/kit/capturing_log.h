#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kelvara::test {

/// A log sink that keeps every line; copies of `sink()` write into the same list.
class CapturingLog {
public:
    std::function<void(const std::string&)> sink() const {
        return [lines = m_lines](const std::string& line) { lines->push_back(line); };
    }
    const std::vector<std::string>& lines() const { return *m_lines; }
    /// True when some line contains `text`.
    bool contains(const std::string& text) const;
    /// All lines joined by line feeds, for assertion messages.
    std::string joined() const;

private:
    std::shared_ptr<std::vector<std::string>> m_lines = std::make_shared<std::vector<std::string>>();
};

} // namespace kelvara::test
