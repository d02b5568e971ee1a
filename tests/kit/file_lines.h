#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kelvara::test {

/// The lines of a text file, without their line feeds.
std::vector<std::string> fileLines(const std::filesystem::path& file);

/// The bytes of a file as text; empty for a file that is missing or cannot be read, so a test can
/// compare a file that must not have been written.
std::string fileText(const std::filesystem::path& file);

} // namespace kelvara::test
