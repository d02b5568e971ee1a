#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kelvara {

/// The per-user application-support folder (QStandardPaths::AppDataLocation, named after the
/// organisation and application the program sets); none when the platform reports no folder.
std::optional<std::filesystem::path> applicationSupportFolder();

/// Points `applicationSupportFolder` at `folder` instead of the platform's answer, so that tests
/// can use a temporary folder; an empty path stands for a platform that reports none.
void overrideApplicationSupportFolder(std::filesystem::path folder);

/// Returns to the platform's answer.
void clearApplicationSupportFolderOverride();

/// The full path of the running program, as the kernel knows it; empty when it cannot be read.
std::string runningExecutable();

} // namespace kelvara
