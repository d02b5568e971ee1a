/*
 * Answers where the application-support folder is, with a process-wide override that takes
 * precedence over QStandardPaths. The override is guarded by one mutex, which all three functions
 * that touch it share.
 */
#include "core/paths.h"

#include <QStandardPaths>
#include <QString>

#include <mutex>
#include <system_error>

namespace kelvara {
namespace {

struct Override {
    std::mutex mutex;
    std::optional<std::filesystem::path> folder;
};

// A function-local static, so the mutex and folder are built on first use, whichever function
// calls first.
Override& folderOverride() {
    static Override value;
    return value;
}

} // namespace

std::optional<std::filesystem::path> applicationSupportFolder() {
    {
        auto& state = folderOverride();
        const std::lock_guard lock(state.mutex);
        if (state.folder) {
            // An empty override stands for a platform with no folder, so it gives none rather than
            // an empty path.
            if (state.folder->empty()) {
                return std::nullopt;
            }
            return *state.folder;
        }
    }
    // The lock is released before the platform is asked, so only the override is read under it.
    const QString location = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (location.isEmpty()) {
        return std::nullopt;
    }
    return std::filesystem::path(location.toStdString());
}

void overrideApplicationSupportFolder(std::filesystem::path folder) {
    auto& state = folderOverride();
    const std::lock_guard lock(state.mutex);
    state.folder = std::move(folder);
}

void clearApplicationSupportFolderOverride() {
    auto& state = folderOverride();
    const std::lock_guard lock(state.mutex);
    state.folder.reset();
}

std::string runningExecutable() {
    std::error_code error;
    // Reads the /proc link to the running executable; any error gives an empty string.
    const auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : path.string();
}

} // namespace kelvara
