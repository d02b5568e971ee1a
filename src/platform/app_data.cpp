#include "platform/app_data.h"

#include "core/error.h"

#include <QCoreApplication>

#include <algorithm>

namespace kelvara {

std::filesystem::path applicationDataFolder() {
    return std::filesystem::path(QCoreApplication::applicationDirPath().toStdString()) / "data";
}

std::vector<std::string> assetManifest(const std::filesystem::path& dataFolder) {
    std::vector<std::string> paths;
    const auto assets = dataFolder / "assets";
    std::error_code error;
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(assets, error))) {
        return paths;
    }
    std::filesystem::recursive_directory_iterator it(assets, std::filesystem::directory_options::none, error);
    for (; !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_regular_file(error) && !it->is_symlink(error)) {
            paths.push_back(std::filesystem::relative(it->path(), dataFolder).generic_string());
        }
    }
    if (error) {
        throw FileSystemError("Cannot list the application's data files (" + error.message() + ")", assets.string());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

} // namespace kelvara
