#pragma once

#include "core/clock.h"
#include "core/file_lock.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kelvara {

/// The program's preferences: one INI file in the settings format of QSettings, so a file that
/// QSettings wrote still reads, and QSettings reads what this writes. Every change rewrites the file
/// through `writeFileAtomically` (every byte checked, fsync, rename, folder fsync), because QSettings
/// renames a truncated file over the good one on a full disk and reports success. A failed change
/// raises FileSystemError and leaves the previous file as it was. Values are read from the file
/// each time, so a change by another instance is seen. Every change reads the file and rewrites it
/// under `lockFile()`, so no writer in any process loses another's change, and a rewrite whose file
/// changed after it was read (a hand edit saved meanwhile) is redone on what is there now. The file
/// stays what the user made it: a rewrite keeps its mode (a new file is 0600), goes through a
/// symbolic link to its target, and changes only the bytes of the key it sets; a file the user may
/// not write is refused, as QSettings refuses it. A folder or any other kind of file at the path is
/// a FileSystemError, and nothing here opens the path except through those checks. Keys are
/// top-level names of letters, digits and underscores.
class PreferenceStore {
public:
    /// A change holds the lock for milliseconds, so only a hung instance holds it this long.
    static constexpr std::chrono::milliseconds kLockWaitLimit{5000};
    /// How many times a change is made on a file that keeps changing before it gives up.
    static constexpr int kChangeAttempts = 8;

    explicit PreferenceStore(std::filesystem::path file, Clock& clock = Clock::system());

    /// The store of the file where QSettings() keeps the running application's settings, named by
    /// QSettings' own rule without opening anything.
    static PreferenceStore program();
    /// That file: "<organization>/<application>.conf" in the user's configuration folder
    /// ($XDG_CONFIG_HOME, else ~/.config), "<organization>.conf" without an application name.
    static std::filesystem::path programFile();

    const std::filesystem::path& file() const { return m_file; }
    /// The lock every change of the file is made under, beside it. A caller that reads a value and
    /// changes it in one step holds this lock throughout and passes it to `setText`.
    std::filesystem::path lockFile() const;
    /// Makes the folder that the file and its lock live in; FileSystemError when it cannot be made.
    void makeFolder() const;

    /// The text under `key`, none when absent; FormatError when the value is not one text (a list
    /// or a typed value).
    std::optional<std::string> text(const std::string& key) const;
    /// The value under `key` as the file holds it (what follows "=" on its line), none when absent:
    /// for a caller that must look into a value that is not a text.
    std::optional<std::string> rawText(const std::string& key) const;
    /// The value under `key` read as QSettings reads a yes or no: "", "0" and "false" are no.
    std::optional<bool> flag(const std::string& key) const;

    /// Changes `key`, waiting at most `kLockWaitLimit` for the lock (FileSystemError after it). The
    /// calling thread waits: the window's thread uses `setTextInBackground`.
    void setText(const std::string& key, const std::string& value);
    void setFlag(const std::string& key, bool value);
    /// Changes `key` under `held`, the caller's lock of `lockFile()`.
    void setText(const FileLock& held, const std::string& key, const std::string& value);
    /// The same changes without blocking the calling thread: the lock is awaited in turn (its limit
    /// measured by the store's clock) and the file rewritten on the thread pool. The returned task
    /// holds a copy of the store.
    [[nodiscard]] QCoro::Task<> setTextInBackground(std::string key, std::string value) const;
    [[nodiscard]] QCoro::Task<> setFlagInBackground(std::string key, bool value) const;

    /// Runs `hook` right before each rewrite compares the file with what it read, the moment a
    /// hand edit saved meanwhile would otherwise be lost; on the thread that rewrites.
    void setBeforeRecheck(std::function<void()> hook) { m_beforeRecheck = std::move(hook); }

    /// Writes a copy of the file, the user's alone, to `copy` (an empty one when there is no file).
    void copyTo(const std::filesystem::path& copy) const;

private:
    using Encode = std::function<std::string()>;

    void setEncoded(const std::string& key, const std::string& encoded);
    void setEncodedLocked(const FileLock& held, const std::string& key, const std::string& encoded) const;
    /// One rewrite: false when the file changed after it was read, and nothing was written.
    bool rewriteOnce(const std::string& key, const std::string& encoded) const;
    [[nodiscard]] static QCoro::Task<> changeInBackground(PreferenceStore store, std::string key, Encode encode);
    /// The rewrite that `changeInBackground` runs on the thread pool under `held`; built outside
    /// the coroutine, since g++ 12 mishandles lambdas built inside one.
    static std::function<void()> rewriteJob(PreferenceStore store, std::string key, Encode encode, FileLock held);

    std::filesystem::path m_file;
    Clock* m_clock;
    std::function<void()> m_beforeRecheck;
};

} // namespace kelvara
