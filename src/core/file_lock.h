#pragma once

#include "core/clock.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <filesystem>
#include <optional>

namespace kelvara {

/// An exclusive advisory lock (`flock`) on an empty lock file that is never deleted. Locks are per
/// open file, so a second lock of the same file fails even in this process. A symbolic link in
/// place of the lock file is refused (FileSystemError).
///
/// Waiters take the lock in turn: one thread of this process per lock file waits for it in the
/// kernel's blocking `flock`, which every process's waiter is woken from as the holder lets go, and
/// hands it to this process's callers in the order they asked. A waiter that sleeps and retries
/// instead could miss every release of a busy file until its limit passed.
class FileLock {
public:
    /// The held lock, or none when someone else holds it. Other failures raise FileSystemError.
    static std::optional<FileLock> tryAcquire(const std::filesystem::path& path);
    /// The held lock once the callers before this one had theirs. Blocks the calling thread, so it
    /// is for threads other than the window's. FileSystemError ("locked by another instance") when
    /// it is not this caller's turn within `limit`.
    static FileLock acquireWithin(const std::filesystem::path& path, std::chrono::milliseconds limit);
    /// The same without blocking the calling thread: the wait runs on the lock file's waiting
    /// thread and `limit` is measured by `clock`.
    [[nodiscard]] static QCoro::Task<FileLock>
    acquireInTurn(std::filesystem::path path, std::chrono::milliseconds limit, Clock& clock = Clock::system());

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    const std::filesystem::path& path() const { return m_path; }
    bool isHeld() const { return m_fd >= 0; }
    void release();

private:
    friend struct FileLockAccess;
    FileLock(std::filesystem::path path, int fd) : m_path(std::move(path)), m_fd(fd) {}

    std::filesystem::path m_path;
    int m_fd = -1;
};

} // namespace kelvara
