#include "core/atomic_file.h"

#include "core/error.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

namespace kelvara {
namespace {

[[noreturn]] void throwErrno(const std::string& what, const std::filesystem::path& path, int error) {
    throw FileSystemError(what + " (OS Error: " + std::strerror(error) + ", errno = " + std::to_string(error) + ")",
                          path.string());
}

std::string temporaryNameFor(const std::filesystem::path& path) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    return "." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
           std::to_string(random() & 0xFFFFFFFFFFULL);
}

void writeAll(int fd, std::string_view bytes, const std::filesystem::path& path) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwErrno("Cannot write file", path, errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

void syncFolder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        throwErrno("Cannot open folder", folder, errno);
    }
    const int result = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (result != 0) {
        throwErrno("Cannot sync folder", folder, error);
    }
}

} // namespace

void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    const auto folder = path.parent_path();
    const auto temporary = folder / temporaryNameFor(path);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        throwErrno("Cannot create file", path, errno);
    }
    try {
        writeAll(fd, bytes, path);
        if (::fsync(fd) != 0) {
            throwErrno("Cannot sync file", path, errno);
        }
        if (::close(fd) != 0) {
            throwErrno("Cannot close file", path, errno);
        }
    } catch (...) {
        ::close(fd);
        ::unlink(temporary.c_str());
        throw;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        throwErrno("Cannot rename file", path, error);
    }
    syncFolder(folder);
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throwErrno("Cannot open file", path, errno);
    }
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) {
        throwErrno("Cannot read file", path, errno);
    }
    return std::move(content).str();
}

} // namespace kelvara
