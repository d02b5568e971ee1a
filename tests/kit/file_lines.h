#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kelvara::test {

/// The lines of a text file, without their line feeds.
std::vector<std::string> fileLines(const std::filesystem::path& file);

} // namespace kelvara::test
