#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kelvara::detail {

/// Raises the FileSystemError of a failed system call: "<what> (OS Error: <text>, errno = <n>)".
[[noreturn]] void throwFileError(const std::string& what, const std::filesystem::path& path, int error);

/// Reads `fd` to its end, retrying interrupted reads.
std::string readAll(int fd, const std::filesystem::path& path);

/// Writes every byte to `fd`, retrying short and interrupted writes.
void writeAll(int fd, std::string_view bytes, const std::filesystem::path& path);

} // namespace kelvara::detail
