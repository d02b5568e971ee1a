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
        m_messages << piece << std::flush;
        if (!m_log) {
            return;
        }
        try {
            m_log->append(piece);
        } catch (const Error&) {
            m_log.reset(); // a full disk ends the log, not the install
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

/// A folder locked for as long as this holds it: another install takes the lock only once the
/// holder has ended, killed or not, so the lock tells a live install's copy from a dead one's.
class FolderLock {
public:
    /// The held lock; none when another process holds it or the folder is gone.
    static std::optional<FolderLock> tryAcquire(const std::filesystem::path& folder) {
        detail::FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0 || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            return std::nullopt;
        }
        return FolderLock(fd.release());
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
        const auto lock = FolderLock::tryAcquire(entry.path());
        if (!lock) {
            continue; // its install still runs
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
        m_lock = FolderLock::tryAcquire(m_path);
        if (!m_lock) {
            const int error = errno;
            removeFolder();
            throw systemFailure("The folder for the update's copy cannot be locked", error);
        }
    }
    ~StagingFolder() { removeFolder(); }
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;

    std::filesystem::path file() const { return m_path / kStagedName; }

private:
    void removeFolder() const {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }

    std::filesystem::path m_path;
    std::optional<FolderLock> m_lock; // released after the folder is gone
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

/// A child run for the install whose result is none: stopped by a shutdown, or not started or
/// not finished in time.
[[noreturn]] void throwUnfinished(const InstallRun& run, const std::string& what) {
    run.requireNoShutdown();
    throw refusal(UpdateInstallResult::installFailed, what + " did not start or did not finish in time.");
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

/// Finishes what an earlier dpkg run left half done (a shutdown, a kill), which dpkg's audit
/// lists, before the new install starts on top of it.
void finishEarlierInstalls(const InstallRun& run) {
    auto options = run.childOptions(run.options.controlReadLimit);
    options.captureOutput = true;
    const auto audit = runPlainProcess(run.options.dpkg, {"--audit"}, options);
    if (!audit) {
        throwUnfinished(run, "dpkg's audit");
    }
    if (audit->standardOutput.find_first_not_of(" \n") == std::string::npos) {
        if (audit->exitCode != 0) {
            throw refusal(UpdateInstallResult::installFailed, "dpkg could not check the installed packages (exit " +
                                                                  std::to_string(audit->exitCode) + ").");
        }
        return;
    }
    run.report.line("dpkg reports an earlier install left unfinished:");
    run.report.relay(audit->standardOutput);
    run.report.line("Finishing it with dpkg --configure -a before the update.");
    const auto finished = runPlainProcess(run.options.dpkg, {"--configure", "-a"},
                                          run.childOptions(run.options.installLimit));
    if (!finished) {
        throwUnfinished(run, "dpkg --configure -a");
    }
    if (finished->exitCode != 0) {
        throw refusal(UpdateInstallResult::installFailed,
                      "An earlier install was left unfinished, and dpkg --configure -a could not finish it (exit " +
                          std::to_string(finished->exitCode) + "); run it as root, then install the update again.");
    }
}

void runDpkg(const std::filesystem::path& copy, const InstallRun& run) {
    const auto installed = runPlainProcess(run.options.dpkg, {"-i", copy.string()},
                                           run.childOptions(run.options.installLimit));
    if (!installed) {
        throwUnfinished(run, "dpkg");
    }
    if (installed->exitCode != 0) {
        throw refusal(UpdateInstallResult::installFailed,
                      "dpkg could not install the update (exit " + std::to_string(installed->exitCode) + ").");
    }
}

void install(const UpdateInstallRequest& request, const QByteArray& publicKey, const InstallRun& run) {
    if (!run.options.callerUid) {
        throw refusal(UpdateInstallResult::badArguments, "The user who asked for the update is not known.");
    }
    const detail::FileDescriptor source(
        openUserPackage(request.packagePath, *run.options.callerUid, run.options.maxBytes));
    const StagingFolder staging(run.options.stagingParent, run.report);
    copyPackage(source.get(), staging.file(), run);
    // From here on only the copy counts: nobody but root can change it.
    requireSignature(staging.file(), publicKey, request.signatureBase64);
    requireAnnouncedFields(staging.file(), request, run);
    finishEarlierInstalls(run);
    run.requireNoShutdown();
    runDpkg(staging.file(), run);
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
    UpdateInstallOutcome outcome;
    try {
        const auto request = parseUpdateInstallArguments(arguments, options.thisBuild);
        if (!request) {
            throw refusal(UpdateInstallResult::badArguments,
                          "The update install was given arguments it does not take.");
        }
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
        InstallReport report(messages, options.logFile);
        try {
            install(*request, *publicKey, InstallRun{options, report, shutdown});
            outcome = UpdateInstallOutcome{code(UpdateInstallResult::installed),
                                           "The update " + request->version + " is installed."};
        } catch (const InstallRefusal& refused) {
            outcome = UpdateInstallOutcome{refused.code(),
                                           std::string("The update was not installed: ") + refused.what()};
        }
        report.line(outcome.text);
        return outcome;
    } catch (const InstallRefusal& refused) {
        outcome = UpdateInstallOutcome{refused.code(), std::string("The update was not installed: ") + refused.what()};
    } catch (const std::exception& error) {
        outcome = UpdateInstallOutcome{code(UpdateInstallResult::installFailed),
                                       std::string("The update was not installed: ") + error.what()};
    }
    messages << outcome.text << '\n' << std::flush;
    return outcome;
}

int runUpdateInstallMode(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& messages,
                         const UpdateInstallOptions& options) {
    const auto outcome = installUpdate(arguments, messages, options);
    return reportElevatedOutcome(out, outcome.text, outcome.code);
}

} // namespace kelvara
