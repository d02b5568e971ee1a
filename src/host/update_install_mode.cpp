#include "host/update_install_mode.h"

#include "core/append_file.h"
#include "core/atomic_file.h"
#include "core/file_lock.h"
#include "core/posix_file.h"
#include "core/text.h"
#include "host/elevated_result.h"
#include "host/plain_process.h"
#include "host/software_update_channel.h"
#include "host/termination_signals.h"
#include "platform/update/package_signature.h"
#include "platform/update/update_public_key.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace kelvara {
namespace {

constexpr std::size_t kArgumentCount = 6;
constexpr std::size_t kMaxSignatureText = 128;
constexpr std::size_t kMaxVersionText = 64;
constexpr char kStagedName[] = "update.deb";
constexpr char kCopyFolderPrefix[] = "kelvara-update-";
/// Beside the copy folders, never removed: held while one install clears dead copies and makes its own.
constexpr char kCopiesLockName[] = "kelvara-update.lock";
constexpr std::chrono::milliseconds kCopiesLockWait{std::chrono::seconds(10)};
constexpr std::size_t kCopyPieceSize = 64 * 1024;
constexpr std::size_t kAccountTextSize = 16 * 1024;
constexpr std::size_t kMaxGroups = 1024;
constexpr std::size_t kVerifiedCopyArgumentCount = 5;
/// How much of dpkg's output is searched for the packages it names.
constexpr std::size_t kBlameWindow = 64 * 1024;
/// Beyond dpkg's own limit: the start of the service or session that runs it.
constexpr std::chrono::milliseconds kInstallerStartMargin{std::chrono::minutes(2)};
constexpr char kUnitPrefix[] = "kelvara-desktop-update-";

int code(UpdateInstallResult result) {
    return static_cast<int>(result);
}

/// Why the install stops: the text that says why, and the install's result code.
class InstallRefusal : public Error {
public:
    InstallRefusal(int code, const std::string& text) : Error(text), m_code(code) {}
    int code() const { return m_code; }

private:
    int m_code;
};

InstallRefusal refusal(UpdateInstallResult result, const std::string& text) {
    return InstallRefusal(code(result), text);
}

InstallRefusal systemFailure(const std::string& what, int error) {
    return InstallRefusal(kSystemFailureBase + error,
                          what + ": " + std::error_code(error, std::generic_category()).message() + ".");
}

bool isBuildVersion(const std::string& text) {
    if (text.empty() || text.size() > kMaxVersionText) {
        return false;
    }
    try {
        (void)compareBuildVersions(text, text);
        return true;
    } catch (const FormatError&) {
        return false;
    }
}

/// Where the install says what it does: the caller's messages, where a failed write is ignored,
/// and the root-only log of this install, which keeps going when the caller's stream is gone.
class InstallReport {
public:
    InstallReport(std::ostream& messages, const std::filesystem::path& logFile) : m_messages(messages) {
        try {
            m_log.emplace(logFile, AppendFile::Mode::truncate, 0600);
        } catch (const Error& error) {
            m_messages << "The install's log cannot be written, so it goes on without one: " << error.what() << '\n';
        }
    }

    void line(const std::string& text) {
        relay(text);
        relay("\n");
    }

    /// A piece of dpkg's output, as it came.
    void relay(std::string_view piece) {
        relayToCaller(piece);
        if (!m_log) {
            return;
        }
        try {
            m_log->append(piece);
        } catch (const Error&) {
            m_log.reset(); // a full disk ends the log, not the install
        }
    }

    /// What dpkg appended to the log itself, for the caller.
    void relayToCaller(std::string_view piece) { m_messages << piece << std::flush; }

    /// Where the log ends now; none without a log.
    std::optional<std::uintmax_t> logSize() const {
        try {
            return m_log ? std::optional(m_log->size()) : std::nullopt;
        } catch (const Error&) {
            return std::nullopt;
        }
    }

private:
    std::ostream& m_messages;
    std::optional<AppendFile> m_log;
};

/// What every step of one install shares.
struct InstallRun {
    const UpdateInstallOptions& options;
    InstallReport& report;
    const TerminationSignals& shutdown;

    void requireNoShutdown() const {
        if (shutdown.arrived()) {
            throw refusal(UpdateInstallResult::stopped, "A shutdown ended the install before it finished.");
        }
    }

    /// A child of the install: its output relayed, ended early by a shutdown.
    PlainProcessOptions childOptions(std::chrono::milliseconds limit) const {
        return PlainProcessOptions{.limit = limit,
                                   .onOutput = [this](std::string_view piece) { report.relay(piece); },
                                   .stopWhenReadable = shutdown.descriptor()};
    }
};

/// A copy folder locked for as long as this holds it. The install and the dpkg run it starts
/// each hold it shared, so it stays held while either lives, killed or not; only a folder that
/// nobody holds can be locked exclusively, which tells a dead install's copy from a live one's.
class FolderLock {
public:
    /// The held lock; none when another process holds it exclusively or the folder is gone.
    static std::optional<FolderLock> tryShare(const std::filesystem::path& folder) { return tryLock(folder, LOCK_SH); }
    /// The held lock; none when anyone else holds it or the folder is gone.
    static std::optional<FolderLock> tryExclusive(const std::filesystem::path& folder) {
        return tryLock(folder, LOCK_EX);
    }
    FolderLock(FolderLock&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    FolderLock& operator=(FolderLock&& other) noexcept {
        std::swap(m_fd, other.m_fd);
        return *this;
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    ~FolderLock() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }

private:
    static std::optional<FolderLock> tryLock(const std::filesystem::path& folder, int operation) {
        detail::FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0 || ::flock(fd.get(), operation | LOCK_NB) != 0) {
            return std::nullopt;
        }
        return FolderLock(fd.release());
    }
    explicit FolderLock(int fd) : m_fd(fd) {}
    int m_fd;
};

bool isCopyFolderName(const std::string& name) {
    return name.size() == std::string_view(kCopyFolderPrefix).size() + 6 && name.starts_with(kCopyFolderPrefix);
}

/// Removes the copy folders of earlier installs that no longer run (a shutdown's SIGKILL, a crash).
void removeLeftCopies(const std::filesystem::path& parent, InstallReport& report) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(parent, error)) {
        if (!isCopyFolderName(entry.path().filename().string()) || !entry.is_directory(error) ||
            entry.is_symlink(error)) {
            continue;
        }
        const auto lock = FolderLock::tryExclusive(entry.path());
        if (!lock) {
            continue; // its install or its dpkg still runs
        }
        std::error_code removal;
        std::filesystem::remove_all(entry.path(), removal);
        report.line(removal ? "The copy an earlier install left, " + entry.path().string() +
                                  ", cannot be removed: " + removal.message() + "."
                            : "Removed the copy an earlier install left: " + entry.path().string() + ".");
    }
}

/// A new folder, mode 0700, below a parent that only this process's user (root, elevated) may
/// write, locked for the install's life and removed with everything in it when the install ends.
/// Earlier installs' dead copies go first; the parent's lock keeps two installs from taking each
/// other's new folder for a dead one.
class StagingFolder {
public:
    StagingFolder(const std::filesystem::path& parent, InstallReport& report) {
        struct stat status {};
        if (::lstat(parent.c_str(), &status) != 0) {
            throw systemFailure("The folder for the update's copy cannot be read", errno);
        }
        if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            throw refusal(UpdateInstallResult::badArguments, "The folder for the update's copy, " + parent.string() +
                                                                 ", may be written by others than root.");
        }
        const auto parentLock = [&] {
            try {
                return FileLock::acquireWithin(parent / kCopiesLockName, kCopiesLockWait);
            } catch (const Error& error) {
                throw refusal(UpdateInstallResult::installFailed,
                              std::string("Another install holds the copies: ") + error.what());
            }
        }();
        removeLeftCopies(parent, report);
        std::string pattern = (parent / kCopyFolderPrefix).string() + "XXXXXX";
        if (!::mkdtemp(pattern.data())) {
            throw systemFailure("The folder for the update's copy cannot be made", errno);
        }
        m_path = pattern;
        m_lock = FolderLock::tryShare(m_path);
        if (!m_lock) {
            const int error = errno;
            removeFolder();
            throw systemFailure("The folder for the update's copy cannot be locked", error);
        }
    }
    ~StagingFolder() {
        if (m_removeAtEnd) {
            removeFolder();
        }
    }
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;

    std::filesystem::path file() const { return m_path / kStagedName; }
    /// The copy stays when this install ends: a dpkg run that may still use it removes it.
    void leaveToInstaller() { m_removeAtEnd = false; }

private:
    void removeFolder() const {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }

    std::filesystem::path m_path;
    std::optional<FolderLock> m_lock; // released after the folder is gone
    bool m_removeAtEnd{true};
};

/// While alive, this thread reaches files as the user `uid` does: its file-system user and group
/// and its supplementary groups are that user's, so a path the user may not read stays closed.
class CallerFileAccess {
public:
    explicit CallerFileAccess(uid_t uid) : m_switched(uid != ::geteuid()) {
        if (!m_switched) {
            return;
        }
        const auto groups = groupsOf(uid);
        m_rootGroups.resize(static_cast<std::size_t>(std::max(0, ::getgroups(0, nullptr))));
        if (::getgroups(static_cast<int>(m_rootGroups.size()), m_rootGroups.data()) < 0 ||
            ::setgroups(groups.size() - 1, groups.data() + 1) != 0) {
            throw systemFailure("The user's groups cannot be taken on", errno);
        }
        ::setfsgid(groups.front());
        ::setfsuid(uid);
        // Both calls return the previous identity whatever happens; asking again tells.
        if (static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) != groups.front() ||
            static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != uid) {
            restore();
            throw systemFailure("The user's file access cannot be taken on", EPERM);
        }
    }
    ~CallerFileAccess() { restore(); }
    CallerFileAccess(const CallerFileAccess&) = delete;
    CallerFileAccess& operator=(const CallerFileAccess&) = delete;

    /// Back to this process's own access; a failure to get there ends the install.
    void restore() {
        if (!std::exchange(m_switched, false)) {
            return;
        }
        ::setfsuid(::geteuid());
        ::setfsgid(::getegid());
        const bool restored = ::setgroups(m_rootGroups.size(), m_rootGroups.data()) == 0 &&
                              static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == ::geteuid() &&
                              static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) == ::getegid();
        if (!restored) {
            m_failedRestore = true;
        }
    }
    bool failedRestore() const { return m_failedRestore; }

private:
    /// The user's primary group first, then every group the user belongs to.
    static std::vector<gid_t> groupsOf(uid_t uid) {
        std::vector<char> text(kAccountTextSize);
        passwd account{};
        passwd* found = nullptr;
        if (::getpwuid_r(uid, &account, text.data(), text.size(), &found) != 0 || !found) {
            throw refusal(UpdateInstallResult::badArguments,
                          "The user " + std::to_string(uid) + " who asked for the update has no account here.");
        }
        std::vector<gid_t> groups(kMaxGroups);
        int count = static_cast<int>(groups.size());
        if (::getgrouplist(account.pw_name, account.pw_gid, groups.data(), &count) < 0) {
            throw refusal(UpdateInstallResult::badArguments,
                          "The user " + std::to_string(uid) + " who asked for the update is in too many groups.");
        }
        groups.resize(static_cast<std::size_t>(count));
        groups.insert(groups.begin(), account.pw_gid);
        return groups;
    }

    bool m_switched;
    bool m_failedRestore{false};
    std::vector<gid_t> m_rootGroups;
};

/// Opens the user's package for reading with the user's rights: never through a symbolic link,
/// never a device or pipe (the open itself neither waits for a writer nor takes a terminal). Every
/// failure of the open reads alike, so nothing tells the user what root alone may see.
int openUserPackage(const std::filesystem::path& package, uid_t caller, std::int64_t maxBytes) {
    CallerFileAccess access(caller);
    const int fd = ::open(package.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    const int error = errno;
    detail::FileDescriptor guard(fd);
    access.restore();
    if (access.failedRestore()) {
        throw systemFailure("The install cannot take back its own file access", EPERM);
    }
    if (fd < 0) {
        throw refusal(UpdateInstallResult::unreadablePackage,
                      error == ELOOP ? "The update package " + package.string() + " is a symbolic link."
                                     : "The update package " + package.string() + " cannot be opened.");
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        throw refusal(UpdateInstallResult::unreadablePackage,
                      "The update package " + package.string() + " is not a regular file.");
    }
    if (status.st_size > maxBytes) {
        throw refusal(UpdateInstallResult::unreadablePackage,
                      "The update package is larger than " + std::to_string(maxBytes) + " bytes.");
    }
    return guard.release();
}

/// Copies at most `maxBytes` from `source` into a new file `target`, written to its disk; a
/// shutdown ends it between two pieces.
void copyPackage(int source, const std::filesystem::path& target, const InstallRun& run) {
    const detail::FileDescriptor out(
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) {
        throw systemFailure("The update's copy cannot be made", errno);
    }
    // On the heap: the install must not depend on the stack its caller left it.
    std::vector<char> buffer(kCopyPieceSize);
    std::int64_t copied = 0;
    for (;;) {
        run.requireNoShutdown();
        const ssize_t count = ::read(source, buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            throw systemFailure("The update package cannot be read", errno);
        }
        if (count == 0) {
            break;
        }
        copied += count;
        if (copied > run.options.maxBytes) {
            throw refusal(UpdateInstallResult::unreadablePackage,
                          "The update package is larger than " + std::to_string(run.options.maxBytes) + " bytes.");
        }
        try {
            detail::writeAll(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(count)), target);
        } catch (const Error&) {
            throw systemFailure("The update's copy cannot be written", errno);
        }
    }
    if (::fsync(out.get()) != 0) {
        throw systemFailure("The update's copy cannot be written", errno);
    }
}

void requireSignature(const std::filesystem::path& copy, const QByteArray& publicKey, const std::string& signature) {
    std::string bytes;
    try {
        bytes = readFile(copy);
    } catch (const Error&) {
        throw refusal(UpdateInstallResult::unreadablePackage, "The update's copy cannot be read back.");
    }
    if (!verifyEd25519(publicKey, QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())), signature)) {
        throw refusal(UpdateInstallResult::signatureRefused,
                      "The update package's signature does not verify with this program's update key.");
    }
}

void requireAnnouncedFields(const std::filesystem::path& copy, const UpdateInstallRequest& request,
                            const InstallRun& run) {
    auto options = run.childOptions(run.options.controlReadLimit);
    options.captureOutput = true;
    const auto read = runPlainProcess(kDpkgDeb, packageControlArguments(copy), options);
    if (!read) {
        run.requireNoShutdown();
    }
    if (!read || read->exitCode != 0) {
        throw refusal(UpdateInstallResult::notAnnouncedUpdate, "The update package is not a readable Debian package.");
    }
    try {
        AppcastItem announced;
        announced.version = request.version;
        requireAnnouncedUpdate(parsePackageControl(read->standardOutput), announced,
                               ExpectedPackage{request.packageName, request.architecture},
                               run.options.runningBuildVersion);
    } catch (const UpdatePackageError& error) {
        throw refusal(UpdateInstallResult::notAnnouncedUpdate, error.message());
    }
}

/// Relays what is appended to the log after `offset` to the caller, as it comes.
class LogFollower {
public:
    LogFollower(const std::filesystem::path& log, std::optional<std::uintmax_t> offset, InstallReport& report)
        : m_fd(offset ? ::open(log.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1),
          m_offset(static_cast<off_t>(offset.value_or(0))), m_report(report) {}

    void relayNew() {
        std::array<char, 16 * 1024> buffer{};
        for (ssize_t count = 1; m_fd.get() >= 0 && count > 0;) {
            count = ::pread(m_fd.get(), buffer.data(), buffer.size(), m_offset);
            if (count > 0) {
                m_offset += count;
                m_report.relayToCaller(std::string_view(buffer.data(), static_cast<std::size_t>(count)));
            }
        }
    }

private:
    detail::FileDescriptor m_fd;
    off_t m_offset;
    InstallReport& m_report;
};

/// This program, by the path it runs from, or what the options name instead.
std::vector<std::string> verifiedCopyInstaller(const UpdateInstallOptions& options) {
    if (!options.verifiedCopyInstaller.empty()) {
        return options.verifiedCopyInstaller;
    }
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        throw systemFailure("This program's path cannot be read", error.value());
    }
    return {program.string()};
}

/// What starts dpkg's install of the copy: this program as a transient system service where
/// systemd runs, its result handed back once the service has ended; else this program itself.
std::vector<std::string> installerCommand(const std::filesystem::path& copy, const UpdateInstallRequest& request,
                                          const std::string& outcomeId, const UpdateInstallOptions& options) {
    std::vector<std::string> installer = verifiedCopyInstaller(options);
    installer.insert(installer.end(), {std::string(kInstallVerifiedCopySwitch), copy.string(), request.version,
                                       std::to_string(*options.callerUid), outcomeId});
    std::error_code error;
    if (!std::filesystem::exists(options.serviceManagerMark, error)) {
        return installer;
    }
    std::vector<std::string> command{options.systemdRun,
                                     "--unit=" + std::string(kUnitPrefix) + outcomeId,
                                     "--description=Kelvara Desktop update install",
                                     "--service-type=exec",
                                     "--collect",
                                     "--wait",
                                     "--quiet",
                                     "--"};
    command.insert(command.end(), installer.begin(), installer.end());
    return command;
}

/// Has the copy installed outside the caller's tree and follows dpkg's output in the log until
/// the installer has ended: its recorded outcome. When the wait ends first (a shutdown, the limit),
/// dpkg goes on with its copy and the record tells its outcome later.
UpdateInstallOutcome installOutsideCallersTree(StagingFolder& staging, const UpdateInstallRequest& request,
                                               const std::string& outcomeId, const InstallRun& run) {
    const auto command = installerCommand(staging.file(), request, outcomeId, run.options);
    LogFollower follower(run.options.logFile, run.report.logSize(), run.report);
    const bool asService = command.front() == run.options.systemdRun;
    const detail::FileDescriptor nothing(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    auto options = run.childOptions(run.options.installLimit + kInstallerStartMargin);
    options.leaveRunning = true;
    options.whileWaiting = [&follower] { follower.relayNew(); };
    // The service manager's client says only why a service could not start; the installer itself
    // writes nothing a reader here could miss or be stopped by.
    options.outputTo = asService ? -1 : nothing.get();
    const auto ran = runPlainProcess(command.front(), {command.begin() + 1, command.end()}, options);
    if (!ran) {
        throw refusal(UpdateInstallResult::installFailed,
                      asService ? "The install service could not be started." : "dpkg's install could not be started.");
    }
    if (!ran->ended) {
        staging.leaveToInstaller();
        UpdateInstallOutcome goesOn{code(UpdateInstallResult::stillInstalling),
                                    "The update is still being installed: the install goes on without this window, "
                                    "and its outcome is shown at the next start."};
        run.report.line(goesOn.text);
        return goesOn;
    }
    const auto record = readUpdateOutcomeRecord(run.options.outcomeRecord);
    if (!record || record->id != outcomeId) {
        throw refusal(UpdateInstallResult::installFailed,
                      std::string(asService ? "The install service" : "dpkg's install") +
                          " ended without an outcome (exit " + std::to_string(ran->exitCode) + ").");
    }
    return UpdateInstallOutcome{record->result, record->text};
}

UpdateInstallOutcome install(const UpdateInstallRequest& request, const QByteArray& publicKey,
                             const std::string& outcomeId, const InstallRun& run) {
    if (!run.options.callerUid) {
        throw refusal(UpdateInstallResult::badArguments, "The user who asked for the update is not known.");
    }
    const detail::FileDescriptor source(
        openUserPackage(request.packagePath, *run.options.callerUid, run.options.maxBytes));
    StagingFolder staging(run.options.stagingParent, run.report);
    copyPackage(source.get(), staging.file(), run);
    // From here on only the copy counts: nobody but root can change it.
    requireSignature(staging.file(), publicKey, request.signatureBase64);
    requireAnnouncedFields(staging.file(), request, run);
    run.requireNoShutdown();
    return installOutsideCallersTree(staging, request, outcomeId, run);
}

/// Keeps `outcome` for the caller's window; a record that cannot be written is said, and the
/// caller's own copy of the outcome remains.
void recordOutcome(const UpdateInstallOptions& options, const UpdateOutcomeRecord& record, InstallReport& report) {
    try {
        writeUpdateOutcomeRecord(options.outcomeRecord, record);
    } catch (const Error& error) {
        report.line(std::string("The install's outcome cannot be recorded: ") + error.what());
    }
}

/// What the installer of a verified copy is given.
struct VerifiedCopyRequest {
    std::filesystem::path copy;
    std::string version;
    uid_t caller;
    std::string outcomeId;
};

/// The arguments of kInstallVerifiedCopySwitch; none unless they name a copy in one of the
/// install's folders below `stagingParent`, a build version, a user id and an outcome id.
std::optional<VerifiedCopyRequest> parseVerifiedCopyArguments(const std::vector<std::string>& arguments,
                                                              const std::filesystem::path& stagingParent) {
    if (arguments.size() != kVerifiedCopyArgumentCount || arguments[0] != kInstallVerifiedCopySwitch) {
        return std::nullopt;
    }
    const std::filesystem::path copy(arguments[1]);
    const auto caller = parseDecimalInteger(arguments[3]);
    if (copy.filename() != kStagedName || copy.parent_path().parent_path() != stagingParent ||
        !isCopyFolderName(copy.parent_path().filename().string()) || !isBuildVersion(arguments[2]) || !caller ||
        *caller < 0 || *caller >= static_cast<std::int64_t>(static_cast<uid_t>(-1)) ||
        !isUpdateOutcomeId(arguments[4])) {
        return std::nullopt;
    }
    return VerifiedCopyRequest{copy, arguments[2], static_cast<uid_t>(*caller), arguments[4]};
}

/// The end of what dpkg appended to the log after `offset`, at most kBlameWindow bytes.
std::string dpkgOutputTail(int log, off_t offset) {
    struct stat status {};
    if (::fstat(log, &status) != 0 || status.st_size <= offset) {
        return {};
    }
    const off_t from = std::max<off_t>(offset, status.st_size - static_cast<off_t>(kBlameWindow));
    std::string text(static_cast<std::size_t>(status.st_size - from), '\0');
    const ssize_t count = ::pread(log, text.data(), text.size(), from);
    text.resize(static_cast<std::size_t>(std::max<ssize_t>(count, 0)));
    return text;
}

/// dpkg's outcome in words: installed, or why not, with the other packages it named.
UpdateInstallOutcome dpkgOutcome(const std::optional<PlainProcessResult>& ran, const std::string& version,
                                 const std::string& output, const std::string& ownPackage) {
    if (ran && ran->exitCode == 0) {
        return {code(UpdateInstallResult::installed), "The update " + version + " is installed."};
    }
    std::string text = "The update was not installed: ";
    if (!ran) {
        return {code(UpdateInstallResult::installFailed), text + "dpkg did not start or did not finish in time."};
    }
    text += "dpkg could not install the update (exit " + std::to_string(ran->exitCode) + ").";
    const auto blamed = packagesDpkgBlamed(output, ownPackage);
    if (!blamed.empty()) {
        text += " It names other packages, whose state this install leaves as it found it:";
        for (std::size_t i = 0; i < blamed.size(); ++i) {
            text += (i == 0 ? " " : ", ") + blamed[i];
        }
        text += ".";
    }
    return {code(UpdateInstallResult::installFailed), text};
}

/// Installs the copy with dpkg, its output appended to the log, and records the outcome.
UpdateInstallOutcome installVerifiedCopy(const VerifiedCopyRequest& request, const UpdateInstallOptions& options) {
    struct stat status {};
    const auto lock = FolderLock::tryShare(request.copy.parent_path());
    if (!lock || ::lstat(request.copy.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_uid != ::geteuid()) {
        throw refusal(UpdateInstallResult::unreadablePackage, "The verified copy of the update is gone.");
    }
    const detail::FileDescriptor log(
        ::open(options.logFile.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (log.get() < 0) {
        throw systemFailure("The install's log cannot be written", errno);
    }
    const off_t start = ::lseek(log.get(), 0, SEEK_END);
    const auto ran = runPlainProcess(options.dpkg, {"-i", request.copy.string()},
                                     PlainProcessOptions{.limit = options.installLimit, .outputTo = log.get()});
    auto outcome = dpkgOutcome(ran, request.version, dpkgOutputTail(log.get(), std::max<off_t>(start, 0)),
                               options.thisBuild.name);
    const std::string line = outcome.text + "\n";
    (void)!::write(log.get(), line.data(), line.size()); // the record below keeps the outcome as well
    std::error_code ignored;
    std::filesystem::remove_all(request.copy.parent_path(), ignored);
    // Last: the record tells the install that waits, or the next start, that dpkg's run is over.
    writeUpdateOutcomeRecord(options.outcomeRecord, UpdateOutcomeRecord{request.outcomeId, request.caller,
                                                                        request.version, outcome.code, outcome.text});
    return outcome;
}

bool isPackageName(std::string_view name) {
    const auto arch = name.find(':');
    const auto base = name.substr(0, arch);
    return base.size() >= 2 && std::isalnum(static_cast<unsigned char>(base[0])) &&
           base.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789+-.") == std::string_view::npos &&
           (arch == std::string_view::npos ||
            name.substr(arch + 1).find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") == std::string_view::npos);
}

/// The package a line of dpkg's output names as standing in the way; empty when it names none.
std::string_view packageNamedIn(std::string_view line, bool inErrorList) {
    constexpr std::string_view kErrorProcessing = "dpkg: error processing package ";
    if (line.starts_with(kErrorProcessing)) {
        const auto rest = line.substr(kErrorProcessing.size());
        return rest.substr(0, rest.find(' '));
    }
    if (inErrorList && line.starts_with(" ") && !line.starts_with("  ")) {
        return line.substr(1); // " libfoo" in the list of packages that had errors
    }
    // The lines of an explanation: "  Package libfoo is not installed.", "  libfoo is unpacked,
    // but has never been configured.", "  libfoo (version 1.2) is present and installed."
    if (!line.starts_with("  ") || line.starts_with("   ")) {
        return {};
    }
    auto rest = line.substr(2);
    if (rest.starts_with("Package ")) {
        rest.remove_prefix(std::string_view("Package ").size());
    }
    const auto name = rest.substr(0, rest.find(' '));
    const auto after = rest.substr(name.size());
    const bool explains = after.starts_with(" is ") || after.starts_with(" (version ") ||
                          after.starts_with(" latest configured version is ");
    return explains ? name : std::string_view{};
}

/// The caller that pkexec names, or the real user when the program was not started through it;
/// none when pkexec's variable is not a user id.
std::optional<uid_t> elevatedCaller() {
    const char* named = std::getenv("PKEXEC_UID");
    if (!named) {
        return ::getuid();
    }
    const auto uid = parseDecimalInteger(named);
    if (!uid || *uid < 0 || *uid >= static_cast<std::int64_t>(static_cast<uid_t>(-1))) {
        return std::nullopt;
    }
    return static_cast<uid_t>(*uid);
}

} // namespace

std::vector<std::string> updateInstallArguments(const UpdateInstallRequest& request) {
    return {std::string(kInstallUpdateSwitch),
            request.packagePath,
            request.signatureBase64,
            request.packageName,
            request.version,
            request.architecture};
}

std::optional<UpdateInstallRequest> parseUpdateInstallArguments(const std::vector<std::string>& arguments,
                                                                const ExpectedPackage& thisBuild) {
    if (arguments.size() != kArgumentCount || arguments[0] != kInstallUpdateSwitch ||
        !isInstallablePackagePath(arguments[1]) || arguments[2].empty() || arguments[2].size() > kMaxSignatureText ||
        arguments[3] != thisBuild.name || !isBuildVersion(arguments[4]) || arguments[5] != thisBuild.architecture) {
        return std::nullopt;
    }
    return UpdateInstallRequest{arguments[1], arguments[2], arguments[3], arguments[4], arguments[5]};
}

UpdateInstallOptions UpdateInstallOptions::ofThisBuild() {
    UpdateInstallOptions options;
    options.publicKeyBase64 = updatePublicKey();
    options.runningBuildVersion = thisBuildVersion();
    options.callerUid = elevatedCaller();
    return options;
}

UpdateInstallOutcome installUpdate(const std::vector<std::string>& arguments, std::ostream& messages,
                                   const UpdateInstallOptions& options) {
    const auto request = parseUpdateInstallArguments(arguments, options.thisBuild);
    if (!request) {
        UpdateInstallOutcome refused{code(UpdateInstallResult::badArguments),
                                     "The update was not installed: The update install was given arguments "
                                     "it does not take."};
        messages << refused.text << '\n' << std::flush;
        return refused;
    }
    InstallReport report(messages, options.logFile);
    const std::string outcomeId = newUpdateOutcomeId();
    UpdateInstallOutcome outcome;
    try {
        const auto publicKey = decodeEd25519PublicKey(options.publicKeyBase64);
        if (!publicKey) {
            throw refusal(UpdateInstallResult::signatureRefused,
                          "This program has no update key, so it installs no update.");
        }
        // A shutdown's SIGTERM ends the install cleanly; a terminal's signals stay ignored.
        const TerminationSignals shutdown({SIGTERM});
        if (shutdown.failure() != 0) {
            throw systemFailure("The install cannot watch for a shutdown", shutdown.failure());
        }
        // dpkg's installer has written and recorded what it returns.
        return install(*request, *publicKey, outcomeId, InstallRun{options, report, shutdown});
    } catch (const InstallRefusal& refused) {
        outcome = UpdateInstallOutcome{refused.code(), std::string("The update was not installed: ") + refused.what()};
    } catch (const std::exception& error) {
        outcome = UpdateInstallOutcome{code(UpdateInstallResult::installFailed),
                                       std::string("The update was not installed: ") + error.what()};
    }
    report.line(outcome.text);
    if (options.callerUid) {
        recordOutcome(options,
                      UpdateOutcomeRecord{outcomeId, *options.callerUid, request->version, outcome.code, outcome.text},
                      report);
    }
    return outcome;
}

int runUpdateInstallMode(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& messages,
                         const UpdateInstallOptions& options) {
    const auto outcome = installUpdate(arguments, messages, options);
    return reportElevatedOutcome(out, outcome.text, outcome.code);
}

int runVerifiedInstallMode(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& messages,
                           const UpdateInstallOptions& options) {
    UpdateInstallOutcome outcome;
    try {
        // pkexec names its caller in PKEXEC_UID; only root's own start, the install's, lacks it.
        const auto request = parseVerifiedCopyArguments(arguments, options.stagingParent);
        if (::geteuid() != 0 || std::getenv("PKEXEC_UID") || !request) {
            throw refusal(UpdateInstallResult::badArguments,
                          "The install of a verified copy runs only as the update install starts it.");
        }
        outcome = installVerifiedCopy(*request, options);
    } catch (const InstallRefusal& refused) {
        outcome = UpdateInstallOutcome{refused.code(), std::string("The update was not installed: ") + refused.what()};
    } catch (const std::exception& error) {
        outcome = UpdateInstallOutcome{code(UpdateInstallResult::installFailed),
                                       std::string("The update was not installed: ") + error.what()};
    }
    messages << outcome.text << '\n' << std::flush;
    return reportElevatedOutcome(out, outcome.text, outcome.code);
}

std::vector<std::string> packagesDpkgBlamed(std::string_view output, const std::string& ownPackage) {
    std::vector<std::string> named;
    bool inErrorList = false;
    for (std::size_t start = 0; start < output.size();) {
        const auto end = std::min(output.find('\n', start), output.size());
        const auto line = output.substr(start, end - start);
        start = end + 1;
        const auto name = packageNamedIn(line, inErrorList);
        inErrorList = line == "Errors were encountered while processing:" || (inErrorList && line.starts_with(" "));
        const auto base = name.substr(0, name.find(':'));
        if (isPackageName(name) && base != ownPackage && std::find(named.begin(), named.end(), name) == named.end()) {
            named.emplace_back(name);
        }
    }
    return named;
}

} // namespace kelvara
