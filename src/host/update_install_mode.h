#pragma once

#include "host/update_outcome_record.h"
#include "platform/update/package_control.h"
#include "platform/update/update_framework.h"

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara {

/// The switch that selects the elevated install of a downloaded update.
inline constexpr std::string_view kInstallUpdateSwitch = "--install-update";

inline bool isUpdateInstallMode(const std::vector<std::string>& arguments) {
    return !arguments.empty() && arguments.front() == kInstallUpdateSwitch;
}

/// The switch with which the install starts the program again, as root outside its caller's
/// process tree, to run dpkg on the verified copy; never taken through pkexec.
inline constexpr std::string_view kInstallVerifiedCopySwitch = "--install-verified-copy";

inline bool isVerifiedInstallMode(const std::vector<std::string>& arguments) {
    return !arguments.empty() && arguments.front() == kInstallVerifiedCopySwitch;
}

/// The result codes of the install; a failed system call N gives kSystemFailureBase + N instead.
enum class UpdateInstallResult : int {
    installed = 0,
    badArguments = 70,
    unreadablePackage = 71,  ///< missing, a symbolic link, not a regular file or too large
    signatureRefused = 72,   ///< not signed by the key built into this program
    notAnnouncedUpdate = 73, ///< its control fields are not those of the announced update
    installFailed = 74,      ///< dpkg did not start, did not finish in time or failed
    stopped = 75,            ///< a shutdown (SIGTERM) ended the install before dpkg started
    stillInstalling = 76,    ///< the wait for dpkg ended (a shutdown, its limit) while dpkg runs on
};

/// How an install ended: its result code and the sentence that says so.
struct UpdateInstallOutcome {
    int code{0};
    std::string text{};
};

/// The arguments after the program's name that ask for the install of `request`.
std::vector<std::string> updateInstallArguments(const UpdateInstallRequest& request);

/// The six arguments (switch, package path, signature, package name, version, architecture);
/// none when one is malformed or the name and architecture are not this build's.
std::optional<UpdateInstallRequest> parseUpdateInstallArguments(const std::vector<std::string>& arguments,
                                                                const ExpectedPackage& thisBuild);

/// What the install may be given besides its arguments. The elevated program always runs with
/// the defaults, so nothing its caller controls chooses the key, the folder or the installer;
/// tests replace them in their own process.
struct UpdateInstallOptions {
    std::string dpkg{"/usr/bin/dpkg"};
    /// A folder only root may write; the package is copied into a new folder of its own below it.
    std::filesystem::path stagingParent{"/var/cache"};
    std::string publicKeyBase64;     ///< the key built into this program
    std::string runningBuildVersion; ///< this program's build version: an update must be newer
    ExpectedPackage thisBuild{ExpectedPackage::ofThisBuild()};
    std::int64_t maxBytes{512LL << 20};
    std::chrono::milliseconds controlReadLimit{std::chrono::seconds(30)};
    std::chrono::milliseconds installLimit{std::chrono::minutes(30)};
    /// Only root may read it: what the install did and everything dpkg wrote, rewritten by each
    /// install that gets past its arguments.
    std::filesystem::path logFile{"/var/log/kelvara-desktop-update.log"};
    /// Whose rights open the package: the user who asked for the install; none when unknown.
    std::optional<uid_t> callerUid{::getuid()};
    /// Where each install's outcome is kept for the window of the user who asked for it.
    std::filesystem::path outcomeRecord{kUpdateOutcomeRecordFile};
    /// The program and its first arguments that kInstallVerifiedCopySwitch and its arguments follow
    /// to run dpkg on the verified copy; none: this program, by the path it runs from.
    std::vector<std::string> verifiedCopyInstaller{};
    /// Where this file exists, systemd is the service manager, and the verified copy's install runs
    /// as a transient system service through `systemdRun`; elsewhere in a session of its own.
    std::filesystem::path serviceManagerMark{"/run/systemd/system"};
    std::string systemdRun{"/usr/bin/systemd-run"};

    /// This build's key and version with the shipped folder, log and installer, and pkexec's
    /// caller (PKEXEC_UID, else the real user).
    static UpdateInstallOptions ofThisBuild();
};

/// Opens the user's package with the user's rights, never through a symbolic link, copies it into
/// a new folder that only root can write, checks there the copy's Ed25519 signature and its
/// Package, Version and Architecture against the request, and only then has the copy installed
/// with `dpkg -i` outside the caller's process tree and session (a transient system service where
/// systemd runs, else a session of its own started from this one's reset state). dpkg writes to the
/// log only, which this install follows into `messages`; its end, this install's or not, ends
/// neither dpkg nor its copy's lock, and the copy is removed once dpkg has ended. A refusal before
/// dpkg removes the copy, a SIGTERM included; copies that earlier installs left and nobody holds are
/// removed first. The outcome is recorded in `outcomeRecord` for the caller. Returns an
/// UpdateInstallResult or kSystemFailureBase + errno, and writes the outcome's sentence to `messages`.
UpdateInstallOutcome installUpdate(const std::vector<std::string>& arguments, std::ostream& messages,
                                   const UpdateInstallOptions& options);

/// The install as the elevated program runs it: the outcome's sentence and then the result code
/// are the last two lines of `out`, the exit status min(code, 255). The program always passes
/// `UpdateInstallOptions::ofThisBuild()`.
int runUpdateInstallMode(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& messages,
                         const UpdateInstallOptions& options = UpdateInstallOptions::ofThisBuild());

/// dpkg's install of a verified copy, as the install starts it (kInstallVerifiedCopySwitch, the
/// copy, the version, the caller's user id, the outcome's id): dpkg's output appended to the log,
/// the outcome recorded and the copy removed after dpkg's end, all under the copy folder's lock.
/// Refused (badArguments) through pkexec, or for a copy that is not one of the install's. Its
/// outcome and code as `runUpdateInstallMode` writes them.
int runVerifiedInstallMode(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& messages,
                           const UpdateInstallOptions& options = UpdateInstallOptions::ofThisBuild());

/// The packages other than `ownPackage` that dpkg's `output` names where it says why it could not
/// go on (dependencies, conflicts, other packages' scripts), each once, in the order named.
std::vector<std::string> packagesDpkgBlamed(std::string_view output, const std::string& ownPackage);

} // namespace kelvara
