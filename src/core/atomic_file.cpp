#include "core/atomic_file.h"

#include "core/posix_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <utility>

namespace kelvara {
namespace {

using detail::throwFileError;
using detail::writeAll;

std::string temporaryNameFor(const std::filesystem::path& path) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    return "." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
           std::to_string(random() & 0xFFFFFFFFFFULL);
}

} // namespace

void syncFolder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        detail::throwFileError("Cannot open folder", folder, errno);
    }
    const int result = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (result != 0) {
        detail::throwFileError("Cannot sync folder", folder, error);
    }
}

void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    const auto folder = path.parent_path();
    const auto temporary = folder / temporaryNameFor(path);
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        throwFileError("Cannot create file", path, errno);
    }
    try {
        writeAll(fd, bytes, path);
        if (::fsync(fd) != 0) {
            throwFileError("Cannot sync file", path, errno);
        }
        // close() releases the descriptor even when it fails, so it is never closed twice.
        const int closed = ::close(std::exchange(fd, -1));
        if (closed != 0) {
            throwFileError("Cannot close file", path, errno);
        }
    } catch (...) {
        if (fd >= 0) {
            ::close(fd);
        }
        ::unlink(temporary.c_str());
        throw;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        throwFileError("Cannot rename file", path, error);
    }
    syncFolder(folder);
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throwFileError("Cannot open file", path, errno);
    }
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) {
        throwFileError("Cannot read file", path, errno);
    }
    return std::move(content).str();
}

} // namespace kelvara
