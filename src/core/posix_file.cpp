#include "core/posix_file.h"

#include "core/error.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelvara::detail {

void throwFileError(const std::string& what, const std::filesystem::path& path, int error) {
    throw FileSystemError(what + " (OS Error: " + std::strerror(error) + ", errno = " + std::to_string(error) + ")",
                          path.string());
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
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

} // namespace kelvara::detail
