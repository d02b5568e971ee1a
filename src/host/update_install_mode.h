#pragma once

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

/// The result codes of the install; a failed system call N gives kSystemFailureBase + N instead.
enum class UpdateInstallResult : int {
    installed = 0,
    badArguments = 70,
    unreadablePackage = 71,  ///< missing, a symbolic link, not a regular file or too large
    signatureRefused = 72,   ///< not signed by the key built into this program
    notAnnouncedUpdate = 73, ///< its control fields are not those of the announced update
    installFailed = 74,      ///< dpkg did not start, did not finish in time or failed
    stopped = 75,            ///< a shutdown (SIGTERM) ended the install before it finished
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

    /// This build's key and version with the shipped folder, log and installer, and pkexec's
    /// caller (PKEXEC_UID, else the real user).
    static UpdateInstallOptions ofThisBuild();
};

/// Opens the user's package with the user's rights, never through a symbolic link, copies it into
/// a new folder that only root can write, checks there the copy's Ed25519 signature and its
/// Package, Version and Architecture against the request, finishes what an earlier dpkg run left
/// half done, and only then installs the copy with dpkg. The copy is removed however the install
/// ends, a SIGTERM included (which ends dpkg too); copies that earlier, killed installs left are
/// removed first. dpkg's output goes to `messages` and the log. Returns an UpdateInstallResult or
/// kSystemFailureBase + errno, and writes the outcome's sentence to `messages`.
UpdateInstallOutcome installUpdate(const std::vector<std::string>& arguments, std::ostream& messages,
                                   const UpdateInstallOptions& options);

/// The install as the elevated program runs it: the outcome's sentence and then the result code
/// are the last two lines of `out`, the exit status min(code, 255). The program always passes
/// `UpdateInstallOptions::ofThisBuild()`.
int runUpdateInstallMode(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& messages,
                         const UpdateInstallOptions& options = UpdateInstallOptions::ofThisBuild());

} // namespace kelvara
