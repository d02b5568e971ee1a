#include "core/preference_store.h"

#include "core/atomic_file.h"
#include "core/error.h"
#include "core/posix_file.h"
#include "core/settings_ini.h"
#include "core/text.h"

#include <QSettings>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace kelvara {
namespace {

/// A new settings file is the user's alone: it holds VINs, plates and report links.
constexpr mode_t kNewFileMode = 0600;
/// As many links as QSaveFile follows before it gives up.
constexpr int kLinkLimit = 128;

void requireKey(const std::string& key) {
    const bool valid = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
    if (!valid) {
        throw FormatError("Invalid preference key '" + key + "'.");
    }
}

/// The settings file as one opening found it.
struct SettingsFile {
    std::string bytes; ///< empty when there is no file yet
    mode_t mode = kNewFileMode;
    std::optional<std::pair<dev_t, ino_t>> identity; ///< none when there is no file yet
};

/// `path` with every symbolic link followed, also to a file that does not exist yet (as QSaveFile
/// follows them); `path` itself past the link limit.
std::filesystem::path followLinks(const std::filesystem::path& path) {
    std::filesystem::path current = path;
    for (int links = 0; links < kLinkLimit; ++links) {
        std::error_code error;
        if (!std::filesystem::is_symlink(current, error)) {
            return current;
        }
        const auto target = std::filesystem::read_symlink(current, error);
        if (error) {
            return current;
        }
        current = target.is_absolute() ? target : current.parent_path() / target;
    }
    return path;
}

/// Opens `path` once and reads what was opened: a FIFO there must not hang the reader, and the
/// checks apply to the file read, not to whatever the path named a moment before.
SettingsFile readSettingsFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) {
            detail::throwFileError("Cannot open file", path, errno);
        }
        return {};
    }
    const detail::FileDescriptor file(fd);
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0) {
        detail::throwFileError("Cannot read file", path, errno);
    }
    if (S_ISDIR(opened.st_mode)) {
        throw FileSystemError("The settings file is a folder", path.string());
    }
    if (!S_ISREG(opened.st_mode)) {
        throw FileSystemError("The settings file is not a regular file", path.string());
    }
    return SettingsFile{.bytes = detail::readAll(file.get(), path),
                        .mode = static_cast<mode_t>(opened.st_mode & 07777),
                        .identity = std::pair{opened.st_dev, opened.st_ino}};
}

/// The file a rewrite of `file`, read from `path`, replaces: the one at the end of the links, the
/// one that was read. A FileSystemError when something else took its place meanwhile.
std::filesystem::path rewriteTarget(const std::filesystem::path& path, const SettingsFile& file) {
    auto target = followLinks(path);
    struct stat now {};
    const bool present = ::stat(target.c_str(), &now) == 0;
    const bool same = file.identity ? present && std::pair{now.st_dev, now.st_ino} == *file.identity : !present;
    if (!same) {
        throw FileSystemError("The settings file was replaced while it was read", path.string());
    }
    return target;
}

} // namespace

PreferenceStore::PreferenceStore(std::filesystem::path file) : m_file(std::move(file)) {}

PreferenceStore PreferenceStore::program() {
    return PreferenceStore(QSettings().fileName().toStdString());
}

std::filesystem::path PreferenceStore::lockFile() const {
    std::filesystem::path path = m_file;
    // Not "<file>.lock": QSettings' QLockFile takes that name and deletes the file.
    path += ".changes.lock";
    return path;
}

std::optional<std::string> PreferenceStore::text(const std::string& key) const {
    requireKey(key);
    const SettingsFile file = readSettingsFile(m_file);
    const auto raw = settings_ini::rawValue(file.bytes, key);
    if (!raw) {
        return std::nullopt;
    }
    auto value = settings_ini::decodeText(*raw);
    if (!value) {
        throw FormatError("The preference " + key + " is not a text.");
    }
    return value;
}

std::optional<bool> PreferenceStore::flag(const std::string& key) const {
    const auto value = text(key);
    if (!value) {
        return std::nullopt;
    }
    const std::string lower = toLowerAscii(*value);
    return !(lower.empty() || lower == "0" || lower == "false");
}

void PreferenceStore::setText(const std::string& key, const std::string& value) {
    setEncoded(key, settings_ini::encodeText(value));
}

void PreferenceStore::setFlag(const std::string& key, bool value) {
    setEncoded(key, value ? "true" : "false");
}

void PreferenceStore::setText(const FileLock& held, const std::string& key, const std::string& value) {
    setEncodedLocked(held, key, settings_ini::encodeText(value));
}

void PreferenceStore::copyTo(const std::filesystem::path& copy) const {
    writeFileAtomically(copy, readSettingsFile(m_file).bytes, kNewFileMode);
}

void PreferenceStore::makeFolder() const {
    const auto folder = m_file.parent_path();
    if (folder.empty()) { // a bare file name lives in the working folder
        return;
    }
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        throw FileSystemError("Cannot create folder (OS Error: " + error.message() + ")", folder.string());
    }
}

void PreferenceStore::setEncoded(const std::string& key, const std::string& encoded) {
    requireKey(key);
    makeFolder();
    const FileLock lock = FileLock::acquireWithin(lockFile(), kLockWaitLimit);
    setEncodedLocked(lock, key, encoded);
}

void PreferenceStore::setEncodedLocked(const FileLock& held, const std::string& key, const std::string& encoded) {
    requireKey(key);
    if (!held.isHeld() || held.path() != lockFile()) {
        throw StateError("A preference was changed without the lock of its file.");
    }
    const SettingsFile file = readSettingsFile(m_file);
    const auto target = rewriteTarget(m_file, file);
    removeStaleTemporaries(target.parent_path());
    const std::string changed = settings_ini::withValue(file.bytes, key, encoded);
    // A hand-edited line before the new one (a section header with an open quote) can swallow
    // it; such a change is refused rather than written unreadable and reported stored.
    if (settings_ini::rawValue(changed, key) != std::optional<std::string_view>(encoded)) {
        throw FormatError("The settings file " + m_file.string() + " cannot take a change of " + key +
                          ": a line before it is not in the settings format.");
    }
    writeFileAtomically(target, changed, file.mode, ModeUse::exact);
}

} // namespace kelvara
