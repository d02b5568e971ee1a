#include "core/file_lock.h"

#include "core/error.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

namespace kelvara {

std::optional<FileLock> FileLock::tryAcquire(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        const int error = errno;
        throw FileSystemError(std::string("Cannot open lock file (OS Error: ") + std::strerror(error) + ")",
                              path.string());
    }
    int result = 0;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) {
            return std::nullopt;
        }
        throw FileSystemError(std::string("Cannot lock file (OS Error: ") + std::strerror(error) + ")", path.string());
    }
    return FileLock(path, fd);
}

FileLock FileLock::acquireWithin(const std::filesystem::path& path, std::chrono::milliseconds limit) {
    // A holder keeps the lock for one change of a file: retry soon, then less often.
    constexpr std::chrono::milliseconds kFirstRetry{1};
    constexpr std::chrono::milliseconds kLongestRetry{20};
    const auto giveUpAt = std::chrono::steady_clock::now() + limit;
    for (auto retry = kFirstRetry;; retry = std::min(retry * 2, kLongestRetry)) {
        if (auto lock = tryAcquire(path)) {
            return std::move(*lock);
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= giveUpAt) {
            throw FileSystemError("The file is locked by another instance", path.string());
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(retry, giveUpAt - now));
    }
}

FileLock::FileLock(FileLock&& other) noexcept : m_path(std::move(other.m_path)), m_fd(std::exchange(other.m_fd, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        m_path = std::move(other.m_path);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

FileLock::~FileLock() {
    release();
}

void FileLock::release() {
    if (m_fd >= 0) {
        ::flock(m_fd, LOCK_UN);
        ::close(m_fd);
        m_fd = -1;
    }
}

} // namespace kelvara
