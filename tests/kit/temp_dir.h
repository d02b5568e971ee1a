#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kelvara::test {

/// A fresh folder below the system's temporary folder, removed with everything in it on
/// destruction.
class TempDir {
public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

/// The names of the entries of `folder`, sorted, so that a test can compare what a folder holds.
std::vector<std::string> entryNames(const std::filesystem::path& folder);

} // namespace kelvara::test
