#include "demo/bench_leftovers.h"

#include "core/process_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <system_error>

namespace kelvara {

std::optional<pid_t> benchOfName(std::string_view name) {
    if (!name.starts_with(kBenchNamePrefix)) {
        return std::nullopt;
    }
    name.remove_prefix(kBenchNamePrefix.size());
    pid_t pid = 0;
    const auto [end, failure] = std::from_chars(name.data(), name.data() + name.size(), pid);
    const bool whole = end == name.data() + name.size() || *end == '-';
    if (failure != std::errc{} || end == name.data() || !whole || pid <= 0) {
        return std::nullopt;
    }
    return pid;
}

void removeAbandonedBenchFolders(const std::filesystem::path& parent) {
    std::error_code failure;
    for (const auto& entry : std::filesystem::directory_iterator(parent, failure)) {
        const auto bench = benchOfName(entry.path().filename().string());
        struct stat status {};
        if (!bench || *bench == ::getpid() || ::lstat(entry.path().c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
            status.st_uid != ::geteuid() || !processEnded(*bench)) {
            continue;
        }
        std::error_code ignored;
        std::filesystem::remove_all(entry.path(), ignored);
    }
}

} // namespace kelvara
