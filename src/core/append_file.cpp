#include "core/append_file.h"

#include "core/error.h"
#include "core/posix_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

namespace kelvara {
using detail::throwFileError;

namespace {

/// The most pieces one system call takes.
constexpr std::size_t kPiecesPerWrite = IOV_MAX;

} // namespace

AppendFile::AppendFile(std::filesystem::path path, Mode mode, mode_t newFileMode) : m_path(std::move(path)) {
    const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | (mode == Mode::truncate ? O_TRUNC : 0);
    do {
        m_fd = ::open(m_path.c_str(), flags, newFileMode);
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
    append(std::span<const std::string_view>(&bytes, 1));
}

void AppendFile::append(std::span<const std::string_view> pieces) {
    if (m_fd < 0) {
        throwFileError("Cannot write file", m_path, EBADF);
    }
    restoreWholeSize();
    // The file is not asked for its size before every write (that would double the system
    // calls of every line): only a write that fails is measured, and what it left is cut back.
    std::size_t written = 0;
    std::size_t piece = 0;                      // the first piece not yet written whole
    std::size_t offset = 0;                     // how much of it is written
    std::array<iovec, kPiecesPerWrite> vectors; // filled before every use
    while (true) {
        std::size_t count = 0;
        for (std::size_t k = piece, skip = offset; k < pieces.size() && count < vectors.size(); ++k, skip = 0) {
            if (pieces[k].size() > skip) {
                vectors[count++] = iovec{const_cast<char*>(pieces[k].data() + skip), pieces[k].size() - skip};
            }
        }
        if (count == 0) {
            return;
        }
        const ssize_t done = ::writev(m_fd, vectors.data(), static_cast<int>(count));
        if (done < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int error = errno;
            cutBackAfterFailedWrite(written);
            throwFileError("Cannot write file", m_path, error);
        }
        written += static_cast<std::size_t>(done);
        for (auto left = static_cast<std::size_t>(done); piece < pieces.size();) {
            const std::size_t rest = pieces[piece].size() - offset;
            if (left < rest) {
                offset += left;
                break;
            }
            left -= rest;
            ++piece;
            offset = 0;
        }
    }
}

void AppendFile::cutBackAfterFailedWrite(std::size_t written) {
    if (written == 0) {
        return;
    }
    struct stat info {};
    if (::fstat(m_fd, &info) != 0 || static_cast<std::uintmax_t>(info.st_size) < written) {
        return; // nothing known to cut: the caller learns of the write that failed all the same
    }
    m_wholeSize = info.st_size - static_cast<off_t>(written);
    try {
        restoreWholeSize();
    } catch (const FileSystemError&) {
        // The next append tries again; the caller learns of the write that failed.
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
