#pragma once

#include "core/error.h"
#include "platform/update/appcast.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara {

/// A downloaded package that is not the update it was announced as. "UpdateException: <message>".
class UpdatePackageError : public Error {
public:
    explicit UpdatePackageError(const std::string& message);
    const std::string& message() const { return m_message; }

private:
    std::string m_message;
};

/// The control fields of a Debian package that decide whether it may replace this program.
struct PackageControl {
    std::string package{};
    std::string version{}; ///< the Debian version, "0.1.0+<n>"
    std::string architecture{};
};

/// The package this build was shipped as.
struct ExpectedPackage {
    std::string name{};
    std::string architecture{};

    /// This build's package name and Debian architecture.
    static ExpectedPackage ofThisBuild();
};

/// The tool that reads a package's control fields, and its arguments for the fields below.
inline constexpr const char* kDpkgDeb = "/usr/bin/dpkg-deb";
std::vector<std::string> packageControlArguments(const std::filesystem::path& package);

/// The fields from dpkg-deb's "Name: value" lines; UpdatePackageError when one is absent or empty.
PackageControl parsePackageControl(std::string_view fields);

/// Reads the package's control fields with dpkg-deb, the tool the installer itself reads them
/// with, within `limit`. UpdatePackageError for a file dpkg-deb cannot read or a missing field;
/// ProcessError when dpkg-deb cannot run; TimeoutError when it does not finish in time.
[[nodiscard]] QCoro::Task<PackageControl> readPackageControl(std::filesystem::path package,
                                                             std::chrono::milliseconds limit);

/// Refuses, with an UpdatePackageError that says why, a package that is not this program's, is
/// built for another architecture, is not the version the feed announced, or is not newer than
/// `runningBuildVersion`. The Debian version "0.1.0+<n>" stands for the build version "0.1.0.<n>";
/// any other form is refused.
void requireAnnouncedUpdate(const PackageControl& control, const AppcastItem& announced,
                            const ExpectedPackage& expected, std::string_view runningBuildVersion);

} // namespace kelvara
