#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

namespace kelvara {

/// How the mode of `writeFileAtomically` applies: narrowed by the process's umask, as a new file's
/// is, or exactly as given, to keep the mode of the file a rewrite replaces.
enum class ModeUse {
    umask,
    exact
};

/// Replaces `path` with `bytes` so that a crash leaves either the old or the new content: a
/// temporary in the same folder is written and fsynced, renamed over the file, and the folder is
/// fsynced. On failure the temporary is removed and a FileSystemError names the path.
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644,
                         ModeUse modeUse = ModeUse::umask);

/// The same for a rewrite of what was read: `stillCurrent` is asked right before the rename, once
/// the new content is on disk. When it answers false, the temporary is removed, `path` stays as it
/// is and the answer is false, so that the caller can redo its change on what is there now.
[[nodiscard]] bool replaceFileIf(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                                 ModeUse modeUse, const std::function<bool()>& stillCurrent);

/// Writes last no longer than this; an older temporary of `writeFileAtomically` is a leftover.
inline constexpr std::chrono::minutes kStaleTemporaryAge{10};

/// Removes from `folder` what interrupted `writeFileAtomically` calls left behind: temporaries of its
/// naming whose writing process has ended, or that are older than `kStaleTemporaryAge`. A live
/// writer's temporary stays. Nothing else is touched; a temporary that cannot be removed is left
/// for the next call.
void removeStaleTemporaries(const std::filesystem::path& folder);

/// `removeStaleTemporaries` at the first call for `folder` in this process, nothing at later ones:
/// for folders of many records whose every use would otherwise list them whole. Leftovers are made
/// by processes that were killed, so a sweep at each program start finds them.
void removeStaleTemporariesOnce(const std::filesystem::path& folder);

/// Removes every temporary of `writeFileAtomically` for `path`, live or not: for callers that hold
/// the file's lock, or that remove the file itself. A FileSystemError names one it cannot remove.
void removeTemporariesOf(const std::filesystem::path& path);

/// Asks the disk to keep the entries of `folder` (files made, renamed or removed in it); a
/// FileSystemError names the folder when it cannot.
void syncFolder(const std::filesystem::path& folder);

/// Reads a whole file; a FileSystemError names the path when it cannot be read.
std::string readFile(const std::filesystem::path& path);

} // namespace kelvara
