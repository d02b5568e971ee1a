#pragma once

#include "core/file_lock.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace kelvara {

/// The program's preferences: one INI file in the settings format of QSettings, so a file that
/// QSettings wrote still reads, and QSettings reads what this writes. Every change rewrites the file
/// through `writeFileAtomically` (every byte checked, fsync, rename, folder fsync), because QSettings
/// renames a truncated file over the good one on a full disk and reports success. A failed change
/// raises FileSystemError and leaves the previous file as it was. Values are read from the file
/// each time, so a change by another instance is seen. Every change reads the file and rewrites it
/// under `lockFile()`, so no writer in any process loses another's change. The file stays what the
/// user made it: a rewrite keeps its mode (a new file is 0600), goes through a symbolic link to its
/// target, and changes only the bytes of the key it sets. A folder or any other kind of file at the
/// path is a FileSystemError. Keys are top-level names of letters, digits and underscores.
class PreferenceStore {
public:
    /// A change holds the lock for milliseconds, so only a hung instance holds it this long.
    static constexpr std::chrono::milliseconds kLockWaitLimit{5000};

    explicit PreferenceStore(std::filesystem::path file);

    /// The file where QSettings() keeps the running application's settings.
    static PreferenceStore program();

    const std::filesystem::path& file() const { return m_file; }
    /// The lock every change of the file is made under, beside it. A caller that reads a value and
    /// changes it in one step holds this lock throughout and passes it to `setText`.
    std::filesystem::path lockFile() const;
    /// Makes the folder that the file and its lock live in; FileSystemError when it cannot be made.
    void makeFolder() const;

    /// The text under `key`, none when absent; FormatError when the value is not one text (a list
    /// or a typed value).
    std::optional<std::string> text(const std::string& key) const;
    /// The value under `key` read as QSettings reads a yes or no: "", "0" and "false" are no.
    std::optional<bool> flag(const std::string& key) const;

    /// Changes `key`, waiting at most `kLockWaitLimit` for the lock (FileSystemError after it).
    void setText(const std::string& key, const std::string& value);
    void setFlag(const std::string& key, bool value);
    /// Changes `key` under `held`, the caller's lock of `lockFile()`.
    void setText(const FileLock& held, const std::string& key, const std::string& value);

    /// Writes a copy of the file, the user's alone, to `copy` (an empty one when there is no file).
    void copyTo(const std::filesystem::path& copy) const;

private:
    void setEncoded(const std::string& key, const std::string& encoded);
    void setEncodedLocked(const FileLock& held, const std::string& key, const std::string& encoded);

    std::filesystem::path m_file;
};

} // namespace kelvara
