#include "core/append_file.h"

#include "core/error.h"
#include "core/posix_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace kelvara {
using detail::throwFileError;

AppendFile::AppendFile(std::filesystem::path path, Mode mode) : m_path(std::move(path)) {
    const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | (mode == Mode::truncate ? O_TRUNC : 0);
    do {
        m_fd = ::open(m_path.c_str(), flags, 0644);
    } while (m_fd < 0 && errno == EINTR);
    if (m_fd < 0) {
        throwFileError("Cannot open file", m_path, errno);
    }
}

AppendFile::AppendFile(AppendFile&& other) noexcept
    : m_path(std::move(other.m_path)), m_fd(std::exchange(other.m_fd, -1)),
      m_wholeSize(std::exchange(other.m_wholeSize, std::nullopt)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
    if (this != &other) {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_path = std::move(other.m_path);
        m_fd = std::exchange(other.m_fd, -1);
        m_wholeSize = std::exchange(other.m_wholeSize, std::nullopt);
    }
    return *this;
}

AppendFile::~AppendFile() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

std::uintmax_t AppendFile::size() const {
    struct stat info {};
    if (m_fd < 0 || ::fstat(m_fd, &info) != 0) {
        throwFileError("Cannot read file size", m_path, m_fd < 0 ? EBADF : errno);
    }
    return static_cast<std::uintmax_t>(info.st_size);
}

void AppendFile::append(std::string_view bytes) {
    if (m_fd < 0) {
        throwFileError("Cannot write file", m_path, EBADF);
    }
    restoreWholeSize();
    struct stat info {};
    if (::fstat(m_fd, &info) != 0) {
        throwFileError("Cannot read file size", m_path, errno);
    }
    try {
        detail::writeAll(m_fd, bytes, m_path);
    } catch (const FileSystemError&) {
        m_wholeSize = info.st_size;
        try {
            restoreWholeSize();
        } catch (const FileSystemError&) {
            // The next append tries again; the caller learns of the write that failed.
        }
        throw;
    }
}

void AppendFile::restoreWholeSize() {
    if (!m_wholeSize) {
        return;
    }
    int result = 0;
    do {
        result = ::ftruncate(m_fd, *m_wholeSize);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        throwFileError("Cannot remove a partly written line", m_path, errno);
    }
    m_wholeSize.reset();
}

void AppendFile::sync() {
    if (m_fd < 0) {
        throwFileError("Cannot sync file", m_path, EBADF);
    }
    if (::fsync(m_fd) != 0) {
        throwFileError("Cannot sync file", m_path, errno);
    }
}

void AppendFile::close() {
    if (m_fd < 0) {
        return;
    }
    const int fd = std::exchange(m_fd, -1);
    if (::close(fd) != 0 && errno != EINTR) {
        throwFileError("Cannot close file", m_path, errno);
    }
}

} // namespace kelvara
