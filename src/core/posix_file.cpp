/*
 * Raw POSIX file access. FileDescriptor closes a descriptor at scope end, and readAll and writeAll
 * loop over read and write until they are done. Any failure raises a FileSystemError that
 * throwFileError builds from errno.
 */
#include "core/posix_file.h"

#include "core/error.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelvara::detail {

FileDescriptor::~FileDescriptor() {
    // A negative descriptor means none, including after release, so nothing is closed twice.
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

void throwFileError(const std::string& what, const std::filesystem::path& path, int error) {
    // The message carries both strerror's text and the raw number, and the path is passed
    // separately.
    throw FileSystemError(what + " (OS Error: " + std::strerror(error) + ", errno = " + std::to_string(error) + ")",
                          path.string());
}

std::string readAll(int fd, const std::filesystem::path& path) {
    std::string bytes;
    char buffer[64 * 1024];
    while (true) {
        // A 64 KiB buffer on the stack; bytes accumulate in the string until read returns 0 at end
        // of file.
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got == 0) {
            return bytes;
        }
        if (got < 0) {
            // Only EINTR repeats the read; any other error throws at once, and the bytes read so
            // far are lost.
            if (errno == EINTR) {
                continue;
            }
            throwFileError("Cannot read file", path, errno);
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

void writeAll(int fd, std::string_view bytes, const std::filesystem::path& path) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwFileError("Cannot write file", path, errno);
        }
        // A short write drops only the bytes that were written, so the next pass continues from
        // there.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

} // namespace kelvara::detail
