#include "core/atomic_file.h"

#include "core/posix_file.h"
#include "core/process_state.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

namespace kelvara {
namespace {

using detail::throwFileError;
using detail::writeAll;

constexpr std::string_view kTemporaryMarker = ".tmp-";

std::string temporaryNameFor(const std::filesystem::path& path) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    return "." + path.filename().string() + std::string(kTemporaryMarker) + std::to_string(::getpid()) + "-" +
           std::to_string(random() & 0xFFFFFFFFFFULL);
}

bool isDecimal(std::string_view text) {
    return !text.empty() && text.size() <= 20 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

/// A temporary's name split into the file it was for and its writer's process id.
struct TemporaryName {
    std::string target;
    pid_t writer = 0;
};

/// Reads a name of `temporaryNameFor`'s shape; none for every other name.
std::optional<TemporaryName> parseTemporaryName(std::string_view name) {
    if (name.size() < 2 || name.front() != '.') {
        return std::nullopt;
    }
    const auto marker = name.rfind(kTemporaryMarker);
    if (marker == std::string_view::npos || marker <= 1) {
        return std::nullopt;
    }
    const std::string_view numbers = name.substr(marker + kTemporaryMarker.size());
    const auto dash = numbers.find('-');
    if (dash == std::string_view::npos || !isDecimal(numbers.substr(0, dash)) || !isDecimal(numbers.substr(dash + 1))) {
        return std::nullopt;
    }
    // Twenty digits may hold more than any integer: such a name is not one of ours.
    const std::string_view digits = numbers.substr(0, dash);
    unsigned long long pid = 0;
    const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (parsed.ec != std::errc() || pid == 0 ||
        pid > static_cast<unsigned long long>(std::numeric_limits<pid_t>::max())) {
        return std::nullopt;
    }
    return TemporaryName{std::string(name.substr(1, marker - 1)), static_cast<pid_t>(pid)};
}

bool isRegularFile(const dirent& entry, const std::filesystem::path& file) {
    if (entry.d_type != DT_UNKNOWN) {
        return entry.d_type == DT_REG;
    }
    struct stat info {};
    return ::lstat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

/// The regular files of `folder` (links are not followed) whose names are temporaries. A folder of
/// many records holds few temporaries: only the names are read, and a path is made for a match.
std::vector<std::pair<std::filesystem::path, TemporaryName>> temporariesIn(const std::filesystem::path& folder) {
    std::vector<std::pair<std::filesystem::path, TemporaryName>> found;
    const std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir(folder.c_str()), &::closedir);
    if (!directory) {
        return found;
    }
    while (const dirent* entry = ::readdir(directory.get())) {
        auto name = parseTemporaryName(entry->d_name);
        if (!name) {
            continue;
        }
        auto file = folder / entry->d_name;
        if (isRegularFile(*entry, file)) {
            found.emplace_back(std::move(file), std::move(*name));
        }
    }
    return found;
}

bool olderThanAnyWrite(const std::filesystem::path& file) {
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0) {
        return false;
    }
    const auto modified = std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec);
    return std::chrono::system_clock::now() - modified > kStaleTemporaryAge;
}

} // namespace

void removeStaleTemporaries(const std::filesystem::path& folder) {
    for (const auto& [file, name] : temporariesIn(folder)) {
        if (processEnded(name.writer) || olderThanAnyWrite(file)) {
            ::unlink(file.c_str());
        }
    }
}

void removeStaleTemporariesOnce(const std::filesystem::path& folder) {
    static std::mutex guard;
    static std::set<std::filesystem::path> swept;
    {
        const std::lock_guard lock(guard);
        if (!swept.insert(folder.lexically_normal()).second) {
            return;
        }
    }
    removeStaleTemporaries(folder);
}

void removeTemporariesOf(const std::filesystem::path& path) {
    const std::string target = path.filename().string();
    for (const auto& [file, name] : temporariesIn(path.parent_path())) {
        if (name.target == target && ::unlink(file.c_str()) != 0 && errno != ENOENT) {
            throwFileError("Cannot remove file", file, errno);
        }
    }
}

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

void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode, ModeUse modeUse) {
    (void)replaceFileIf(path, bytes, mode, modeUse, [] { return true; });
}

bool replaceFileIf(const std::filesystem::path& path, std::string_view bytes, mode_t mode, ModeUse modeUse,
                   const std::function<bool()>& stillCurrent) {
    const auto folder = path.parent_path();
    const auto temporary = folder / temporaryNameFor(path);
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        throwFileError("Cannot create file", path, errno);
    }
    try {
        if (modeUse == ModeUse::exact && ::fchmod(fd, mode) != 0) {
            throwFileError("Cannot set the mode of file", path, errno);
        }
        writeAll(fd, bytes, path);
        if (::fsync(fd) != 0) {
            throwFileError("Cannot sync file", path, errno);
        }
        // close() releases the descriptor even when it fails, so it is never closed twice.
        const int closed = ::close(std::exchange(fd, -1));
        if (closed != 0) {
            throwFileError("Cannot close file", path, errno);
        }
        if (!stillCurrent()) {
            ::unlink(temporary.c_str());
            return false;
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
    return true;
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
