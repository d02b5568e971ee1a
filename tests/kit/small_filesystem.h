#pragma once

#include "kit/temp_dir.h"

#include <cstddef>
#include <filesystem>
#include <string>

namespace kelvara::test {

/// A tmpfs of a few KiB of the test's own, for full-disk cases. It is mounted in a mount namespace
/// private to the calling thread, so no other thread or process sees it, and it vanishes with that
/// namespace when this object ends (or the process does). Only the calling thread sees the folder:
/// write to it from there. Needs root; `available()` says why not otherwise, so the test can skip
/// with that reason.
class SmallFilesystem {
public:
    explicit SmallFilesystem(std::size_t kibibytes = 64);
    SmallFilesystem(const SmallFilesystem&) = delete;
    SmallFilesystem& operator=(const SmallFilesystem&) = delete;
    ~SmallFilesystem();

    bool available() const { return m_error.empty(); }
    const std::string& unavailableReason() const { return m_error; }
    const std::filesystem::path& path() const { return m_mountPoint.path(); }
    std::filesystem::path operator/(const std::string& name) const { return path() / name; }

    /// Takes every free byte with a filler file: the next write that needs space fails with ENOSPC.
    void fill();
    /// Removes the filler, so the space is back.
    void release();

private:
    TempDir m_mountPoint;
    std::string m_error;
    int m_previousNamespace = -1;
    int m_previousFolder = -1;
};

} // namespace kelvara::test
