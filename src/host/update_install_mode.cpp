#include "host/update_install_mode.h"

#include "core/atomic_file.h"
#include "core/posix_file.h"
#include "host/elevated_result.h"
#include "host/plain_process.h"
#include "host/software_update_channel.h"
#include "platform/update/package_signature.h"
#include "platform/update/update_public_key.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

namespace kelvara {
namespace {

constexpr std::size_t kArgumentCount = 6;
constexpr std::size_t kMaxSignatureText = 128;
constexpr std::size_t kMaxVersionText = 64;
constexpr char kStagedName[] = "update.deb";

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

/// A new folder, mode 0700, below a parent that only this process's user (root, elevated) may
/// write; removed with everything in it when the install ends.
class StagingFolder {
public:
    explicit StagingFolder(const std::filesystem::path& parent) {
        struct stat status {};
        if (::lstat(parent.c_str(), &status) != 0) {
            throw systemFailure("The folder for the update's copy cannot be read", errno);
        }
        if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            throw refusal(UpdateInstallResult::badArguments, "The folder for the update's copy, " + parent.string() +
                                                                 ", may be written by others than root.");
        }
        std::string pattern = (parent / "kelvara-update-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            throw systemFailure("The folder for the update's copy cannot be made", errno);
        }
        m_path = pattern;
    }
    ~StagingFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;

    std::filesystem::path file() const { return m_path / kStagedName; }

private:
    std::filesystem::path m_path;
};

/// Opens the user's package for reading: never through a symbolic link, never a device or pipe (the
/// open itself neither waits for a writer nor takes a terminal).
int openUserPackage(const std::filesystem::path& package, std::int64_t maxBytes) {
    const int fd = ::open(package.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        throw refusal(UpdateInstallResult::unreadablePackage,
                      error == ELOOP ? "The update package " + package.string() + " is a symbolic link."
                                     : "The update package " + package.string() + " cannot be opened: " +
                                           std::error_code(error, std::generic_category()).message() + ".");
    }
    detail::FileDescriptor guard(fd);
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

/// Copies at most `maxBytes` from `source` into a new file `target`, written to its disk.
void copyPackage(int source, const std::filesystem::path& target, std::int64_t maxBytes) {
    const detail::FileDescriptor out(
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) {
        throw systemFailure("The update's copy cannot be made", errno);
    }
    std::array<char, 64 * 1024> buffer{};
    std::int64_t copied = 0;
    for (;;) {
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
        if (copied > maxBytes) {
            throw refusal(UpdateInstallResult::unreadablePackage,
                          "The update package is larger than " + std::to_string(maxBytes) + " bytes.");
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
                            const UpdateInstallOptions& options) {
    const auto read = runPlainProcess(kDpkgDeb, packageControlArguments(copy),
                                      PlainProcessOptions{.limit = options.controlReadLimit, .captureOutput = true});
    if (!read || read->exitCode != 0) {
        throw refusal(UpdateInstallResult::notAnnouncedUpdate, "The update package is not a readable Debian package.");
    }
    try {
        AppcastItem announced;
        announced.version = request.version;
        requireAnnouncedUpdate(parsePackageControl(read->standardOutput), announced,
                               ExpectedPackage{request.packageName, request.architecture}, options.runningBuildVersion);
    } catch (const UpdatePackageError& error) {
        throw refusal(UpdateInstallResult::notAnnouncedUpdate, error.message());
    }
}

void runDpkg(const std::filesystem::path& copy, const UpdateInstallOptions& options) {
    const auto installed = runPlainProcess(options.dpkg, {"-i", copy.string()},
                                           PlainProcessOptions{.limit = options.installLimit});
    if (!installed) {
        throw refusal(UpdateInstallResult::installFailed, "dpkg did not start or did not finish in time.");
    }
    if (installed->exitCode != 0) {
        throw refusal(UpdateInstallResult::installFailed,
                      "dpkg could not install the update (exit " + std::to_string(installed->exitCode) + ").");
    }
}

void install(const UpdateInstallRequest& request, const QByteArray& publicKey, const UpdateInstallOptions& options) {
    const StagingFolder staging(options.stagingParent);
    {
        const detail::FileDescriptor source(openUserPackage(request.packagePath, options.maxBytes));
        copyPackage(source.get(), staging.file(), options.maxBytes);
    }
    // From here on only the copy counts: nobody but root can change it.
    requireSignature(staging.file(), publicKey, request.signatureBase64);
    requireAnnouncedFields(staging.file(), request, options);
    runDpkg(staging.file(), options);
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
    return options;
}

int installUpdate(const std::vector<std::string>& arguments, std::ostream& messages,
                  const UpdateInstallOptions& options) {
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
        install(*request, *publicKey, options);
        messages << "The update " << request->version << " is installed.\n";
        return code(UpdateInstallResult::installed);
    } catch (const InstallRefusal& refused) {
        messages << "The update was not installed: " << refused.what() << '\n';
        return refused.code();
    } catch (const std::exception& error) {
        messages << "The update was not installed: " << error.what() << '\n';
        return code(UpdateInstallResult::installFailed);
    }
}

int runUpdateInstallMode(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& messages) {
    return reportElevatedResult(out, installUpdate(arguments, messages, UpdateInstallOptions::ofThisBuild()));
}

} // namespace kelvara
