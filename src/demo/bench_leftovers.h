#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

namespace kelvara {

/// How the names of a bench's namespace ("kelvara-bench-<pid>") and temporary folder
/// ("kelvara-bench-<pid>-<random>") begin.
inline constexpr std::string_view kBenchNamePrefix = "kelvara-bench-";

/// The id of the bench process a namespace or folder is named after; none for other names.
std::optional<pid_t> benchOfName(std::string_view name);

/// Removes the folders below `parent` of this user's benches that no longer run: a bench killed
/// with SIGKILL runs no destructor and leaves its folder, with its TLS key, behind. Only real
/// folders are removed, never what a symbolic link points to; failures are ignored.
void removeAbandonedBenchFolders(const std::filesystem::path& parent);

} // namespace kelvara
