#pragma once

#include "core/json.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelvara {

/// The settings a deployment supplies with the product (service addresses, the cloud configuration
/// document, the update feed), read from one `deployment.json` object. Nothing here is built in: a
/// setting that is missing, or a file that could not be read, fails only the feature that asks for
/// it, with a message that names the setting. The key that signs updates is not among them: it is
/// built into the program, since the user may write the deployment file and dpkg installs as root.
class DeploymentSettings {
public:
    static constexpr const char* kFileName = "deployment.json";
    static constexpr const char* kEnvironmentVariable = "KELVARA_DEPLOYMENT";
    /// The base URL of the company's report API (reports and operations alerts), without a
    /// trailing slash.
    static constexpr const char* kReportApiBaseUrlSetting = "reportApiBaseUrl";
    /// PEM certificates the program's HTTPS trusts in addition to the system's (a local bench's
    /// own certificate authority, for one).
    static constexpr const char* kTrustedCertificatesSetting = "trustedCertificates";
    /// The interface name of a simulated vehicle's link, which the adapter inventory lists as a
    /// wired Ethernet adapter although the kernel calls it virtual.
    static constexpr const char* kSimulatedVehicleAdapterSetting = "simulatedVehicleAdapter";

    /// Where to look, in order: the file named by the environment variable (used alone when set),
    /// the user's config folder, the data folder beside the program.
    struct Locations {
        std::optional<std::filesystem::path> fromEnvironment{};
        std::optional<std::filesystem::path> userConfigFolder{};
        std::optional<std::filesystem::path> programDataFolder{};

        /// KELVARA_DEPLOYMENT, <user config>/kelvara, <program folder>/data.
        static Locations ofThisProcess();
    };

    DeploymentSettings() = default;

    /// The first existing file of `locations`; never throws.
    static DeploymentSettings load(const Locations& locations);
    static DeploymentSettings load() { return load(Locations::ofThisProcess()); }

    /// Reads one file; a missing, unreadable or malformed file gives settings that report why.
    static DeploymentSettings loadFile(const std::filesystem::path& path);

    /// Settings given directly (tests, tools).
    static DeploymentSettings fromJson(Json values);

    /// The value of `key`, or none when absent or null.
    const Json* find(std::string_view key) const;

    /// A non-empty text; StateError naming the setting otherwise. Addresses read here still pass
    /// `requireSecureOrigin` or `requireSecureUrl` of the HTTP client before any request.
    std::string requireText(std::string_view key) const;

    /// An object member (the cloud configuration document); StateError naming the setting otherwise.
    const Json& requireObject(std::string_view key) const;

    /// The file the settings came from, if any.
    const std::optional<std::filesystem::path>& source() const { return m_source; }

private:
    [[noreturn]] void missing(std::string_view key, std::string_view problem) const;

    Json m_values = Json::object();
    std::optional<std::filesystem::path> m_source;
    std::string m_problem; ///< why no values could be read, empty when the file was read
};

} // namespace kelvara
