#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

namespace kelvara {

/// An exclusive advisory lock (`flock(LOCK_EX | LOCK_NB)`) on an empty lock file that is never
/// deleted. Locks are per open file, so a second lock of the same file fails even in this process.
/// A symbolic link in place of the lock file is refused (FileSystemError).
class FileLock {
public:
    /// The held lock, or none when someone else holds it. Other failures raise FileSystemError.
    static std::optional<FileLock> tryAcquire(const std::filesystem::path& path);
    /// The held lock, retried while someone else holds it, for callers that cannot wait
    /// asynchronously. A FileSystemError when it is still held after `limit`.
    static FileLock acquireWithin(const std::filesystem::path& path, std::chrono::milliseconds limit);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    const std::filesystem::path& path() const { return m_path; }
    bool isHeld() const { return m_fd >= 0; }
    void release();

private:
    FileLock(std::filesystem::path path, int fd) : m_path(std::move(path)), m_fd(fd) {}

    std::filesystem::path m_path;
    int m_fd = -1;
};

} // namespace kelvara
