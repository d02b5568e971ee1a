#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace kelvara::detail {

/// Owns a file descriptor and closes it when the scope ends; a negative one is held as none.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();

    int get() const { return m_fd; }
    /// Hands the descriptor to the caller, who closes it from then on.
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

/// Raises the FileSystemError of a failed system call: "<what> (OS Error: <text>, errno = <n>)".
[[noreturn]] void throwFileError(const std::string& what, const std::filesystem::path& path, int error);

/// Reads `fd` to its end, retrying interrupted reads.
std::string readAll(int fd, const std::filesystem::path& path);

/// Writes every byte to `fd`, retrying short and interrupted writes.
void writeAll(int fd, std::string_view bytes, const std::filesystem::path& path);

} // namespace kelvara::detail
