#include "kit/file_lines.h"

#include "core/atomic_file.h"

#include <sstream>

namespace kelvara::test {

std::vector<std::string> fileLines(const std::filesystem::path& file) {
    std::vector<std::string> lines;
    std::istringstream in(readFile(file));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

} // namespace kelvara::test
