#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace kelvara {

/// Replaces `path` with `bytes` so that a crash leaves either the old or the new content: a
/// temporary in the same folder is written and fsynced, renamed over the file, and the folder is
/// fsynced. On failure the temporary is removed and a FileSystemError names the path.
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);

/// Asks the disk to keep the entries of `folder` (files made, renamed or removed in it); a
/// FileSystemError names the folder when it cannot.
void syncFolder(const std::filesystem::path& folder);

/// Reads a whole file; a FileSystemError names the path when it cannot be read.
std::string readFile(const std::filesystem::path& path);

} // namespace kelvara
