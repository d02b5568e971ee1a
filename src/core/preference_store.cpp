#include "core/preference_store.h"

#include "core/atomic_file.h"
#include "core/background.h"
#include "core/error.h"
#include "core/posix_file.h"
#include "core/settings_ini.h"
#include "core/text.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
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
/// one that was read. None when something else took its place meanwhile.
std::optional<std::filesystem::path> rewriteTarget(const std::filesystem::path& path, const SettingsFile& file) {
    auto target = followLinks(path);
    struct stat now {};
    const bool present = ::stat(target.c_str(), &now) == 0;
    const bool same = file.identity ? present && std::pair{now.st_dev, now.st_ino} == *file.identity : !present;
    if (!same) {
        return std::nullopt;
    }
    return target;
}

/// A file the user may not write stays as it is, as QSettings leaves it: its folder may still let
/// a rename replace it (a root-owned file behind a link into the user's folder, say).
void requireWritable(const std::filesystem::path& target, const SettingsFile& file) {
    if (file.identity && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
        detail::throwFileError("The settings file is not writable", target, errno);
    }
}

/// Whether `path` still holds what `file` read: the same file with the same bytes.
bool stillHolds(const std::filesystem::path& path, const SettingsFile& file) {
    const SettingsFile now = readSettingsFile(path);
    return now.identity == file.identity && now.bytes == file.bytes;
}

} // namespace

PreferenceStore::PreferenceStore(std::filesystem::path file, Clock& clock) : m_file(std::move(file)), m_clock(&clock) {}

PreferenceStore PreferenceStore::program() {
    return PreferenceStore(programFile());
}

std::filesystem::path PreferenceStore::programFile() {
    QString organization = QCoreApplication::organizationName();
    if (organization.isEmpty()) {
        organization = QStringLiteral("Unknown Organization");
    }
    const QString application = QCoreApplication::applicationName();
    const QString name = application.isEmpty() ? organization : organization + u'/' + application;
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return QFile::encodeName(QFileInfo(folder + u'/' + name + QStringLiteral(".conf")).absoluteFilePath())
        .toStdString();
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

std::optional<std::string> PreferenceStore::rawText(const std::string& key) const {
    requireKey(key);
    const SettingsFile file = readSettingsFile(m_file);
    const auto raw = settings_ini::rawValue(file.bytes, key);
    return raw ? std::optional<std::string>(*raw) : std::nullopt;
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

QCoro::Task<> PreferenceStore::setTextInBackground(std::string key, std::string value) const {
    Encode encode = [value = std::move(value)] { return settings_ini::encodeText(value); };
    return changeInBackground(*this, std::move(key), std::move(encode));
}

QCoro::Task<> PreferenceStore::setFlagInBackground(std::string key, bool value) const {
    Encode encode = [value] { return std::string(value ? "true" : "false"); };
    return changeInBackground(*this, std::move(key), std::move(encode));
}

QCoro::Task<> PreferenceStore::changeInBackground(PreferenceStore store, std::string key, Encode encode) {
    requireKey(key);
    store.makeFolder();
    auto locking = FileLock::acquireInTurn(store.lockFile(), kLockWaitLimit, *store.m_clock);
    FileLock held = co_await std::move(locking);
    std::function<void()> rewrite = rewriteJob(std::move(store), std::move(key), std::move(encode), std::move(held));
    auto rewriting = runInBackground<void>(std::move(rewrite));
    co_await std::move(rewriting);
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

std::function<void()> PreferenceStore::rewriteJob(PreferenceStore store, std::string key, Encode encode,
                                                  FileLock held) {
    auto lock = std::make_shared<FileLock>(std::move(held));
    return [store = std::move(store), key = std::move(key), encode = std::move(encode), lock] {
        store.setEncodedLocked(*lock, key, encode());
    };
}

void PreferenceStore::setEncodedLocked(const FileLock& held, const std::string& key, const std::string& encoded) const {
    requireKey(key);
    if (!held.isHeld() || held.path() != lockFile()) {
        throw StateError("A preference was changed without the lock of its file.");
    }
    for (int attempt = 0; attempt < kChangeAttempts; ++attempt) {
        if (rewriteOnce(key, encoded)) {
            return;
        }
    }
    throw FileSystemError("The settings file kept changing while a change of " + key + " was written", m_file.string());
}

bool PreferenceStore::rewriteOnce(const std::string& key, const std::string& encoded) const {
    const SettingsFile file = readSettingsFile(m_file);
    const auto target = rewriteTarget(m_file, file);
    if (!target) {
        return false;
    }
    requireWritable(*target, file);
    removeStaleTemporaries(target->parent_path());
    const auto changed = settings_ini::withValue(file.bytes, key, encoded);
    if (!changed) {
        throw FormatError("The settings file " + m_file.string() + " cannot take a change of " + key +
                          ": a line before it is not in the settings format.");
    }
    // Neither the lock nor a rename keeps an editor out: what it saved since the file was read
    // would be lost, so the change is made again on it.
    return replaceFileIf(*target, *changed, file.mode, ModeUse::exact, [&] {
        if (m_beforeRecheck) {
            m_beforeRecheck();
        }
        return stillHolds(m_file, file);
    });
}

} // namespace kelvara
