#include "platform/update/package_control.h"

#include "core/text.h"
#include "platform/process_runner.h"

#include <algorithm>
#include <vector>

#ifndef KELVARA_PACKAGE_NAME
#define KELVARA_PACKAGE_NAME ""
#endif
#ifndef KELVARA_PACKAGE_ARCHITECTURE
#define KELVARA_PACKAGE_ARCHITECTURE ""
#endif

namespace kelvara {
namespace {

constexpr std::size_t kShownBytes = 64;

/// A value from the package as a message quotes it: its first line, cut short.
std::string shown(std::string_view value) {
    return "'" + std::string(utf8Prefix(value.substr(0, value.find('\n')), kShownBytes)) + "'";
}

/// The value of `name` in dpkg-deb's "Name: value" lines; UpdatePackageError when it is absent.
std::string fieldValue(std::string_view output, std::string_view name) {
    const std::string prefix = std::string(name) + ":";
    std::size_t start = 0;
    while (start < output.size()) {
        const auto end = std::min(output.find('\n', start), output.size());
        const auto line = output.substr(start, end - start);
        if (line.substr(0, prefix.size()) == prefix) {
            auto value = trimmed(line.substr(prefix.size()));
            if (!value.empty()) {
                return value;
            }
        }
        start = end + 1;
    }
    throw UpdatePackageError("The update package has no " + std::string(name) + " field.");
}

/// The build version a Debian version of this program stands for: "0.1.0+9" is "0.1.0.9".
std::string buildVersionOfPackageVersion(std::string_view debianVersion) {
    const auto plus = debianVersion.find('+');
    const auto refused = [&] {
        return UpdatePackageError("The update package's version " + shown(debianVersion) +
                                  " is not a version of this program.");
    };
    if (plus == std::string_view::npos || debianVersion.find('+', plus + 1) != std::string_view::npos) {
        throw refused();
    }
    std::string buildVersion(debianVersion);
    buildVersion[plus] = '.';
    // Dotted decimal numbers, as the feed writes its versions.
    try {
        (void)compareBuildVersions(buildVersion, buildVersion);
    } catch (const FormatError&) {
        throw refused();
    }
    return buildVersion;
}

} // namespace

UpdatePackageError::UpdatePackageError(const std::string& message)
    : Error("UpdateException: " + message), m_message(message) {}

std::vector<std::string> packageControlArguments(const std::filesystem::path& package) {
    // An absolute path, so that dpkg-deb never reads it as an option.
    return {"--field", std::filesystem::absolute(package).string(), "Package", "Version", "Architecture"};
}

PackageControl parsePackageControl(std::string_view fields) {
    PackageControl control;
    control.package = fieldValue(fields, "Package");
    control.version = fieldValue(fields, "Version");
    control.architecture = fieldValue(fields, "Architecture");
    return control;
}

ExpectedPackage ExpectedPackage::ofThisBuild() {
    return ExpectedPackage{KELVARA_PACKAGE_NAME, KELVARA_PACKAGE_ARCHITECTURE};
}

[[nodiscard]] QCoro::Task<PackageControl> readPackageControl(std::filesystem::path package,
                                                             std::chrono::milliseconds limit) {
    auto runProcessTask = runProcess(kDpkgDeb, packageControlArguments(package), limit);
    const auto result = co_await std::move(runProcessTask);
    if (result.exitCode != 0) {
        throw UpdatePackageError("The update package is not a readable Debian package: " +
                                 std::string(utf8Prefix(trimmed(result.standardError), 200)));
    }
    co_return parsePackageControl(result.standardOutput);
}

void requireAnnouncedUpdate(const PackageControl& control, const AppcastItem& announced,
                            const ExpectedPackage& expected, std::string_view runningBuildVersion) {
    if (control.package != expected.name) {
        throw UpdatePackageError("The update package is " + shown(control.package) + ", not " + expected.name + ".");
    }
    if (control.architecture != expected.architecture) {
        throw UpdatePackageError("The update package is built for " + shown(control.architecture) + ", not " +
                                 expected.architecture + ".");
    }
    const auto version = buildVersionOfPackageVersion(control.version);
    if (compareBuildVersions(version, announced.version) != 0) {
        throw UpdatePackageError("The update package's version " + shown(control.version) + " is not the announced " +
                                 shown(announced.version) + ".");
    }
    if (compareBuildVersions(version, runningBuildVersion) <= 0) {
        throw UpdatePackageError("The update package's version " + shown(control.version) +
                                 " is not newer than this program's " + std::string(runningBuildVersion) + ".");
    }
}

} // namespace kelvara
