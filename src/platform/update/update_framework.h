#pragma once

#include <functional>
#include <string>

namespace kelvara {

/// 1 when the program may close now for an update, else 0.
using CanShutdownCallback = std::function<int()>;
/// Asks the program to close (the installer has started).
using ShutdownRequestCallback = std::function<void()>;
/// A verified package and what the feed announced for it, which the elevated install checks again.
struct UpdateInstallRequest {
    std::string packagePath{};
    std::string signatureBase64{};
    std::string packageName{};
    std::string version{}; ///< the announced build version, "0.2.16.18"
    std::string architecture{};
};
/// 1 when the host started the installer of the request's package, -1 when it did not.
using RunInstallerCallback = std::function<int(const UpdateInstallRequest& request)>;

/// The update framework as the host configures and drives it: settings first, then `init`, then
/// checks; `cleanup` ends it. The callbacks may run on any thread of the framework.
class UpdateFramework {
public:
    virtual ~UpdateFramework() = default;

    /// The Ed25519 key that signs packages, standard Base64 of its 32 bytes; false when refused.
    virtual bool setEd25519PublicKey(const std::string& base64) = 0;
    virtual void setAppDetails(const std::string& company, const std::string& name, const std::string& version) = 0;
    /// Dotted decimal numbers ("0.2.15.17"), compared with the versions in the feed.
    virtual void setAppBuildVersion(const std::string& version) = 0;
    /// False when refused: only https, or any scheme on a loopback host.
    virtual bool setAppcastUrl(const std::string& url) = 0;
    virtual void setLanguage(const std::string& language) = 0;
    virtual void setCanShutdownCallback(CanShutdownCallback callback) = 0;
    virtual void setShutdownRequestCallback(ShutdownRequestCallback callback) = 0;
    virtual void setRunInstallerCallback(RunInstallerCallback callback) = 0;
    virtual void setAutomaticCheckForUpdates(bool automatic) = 0;
    virtual void init() = 0;
    /// Checks and tells the user the outcome, whatever it is.
    virtual void checkUpdateWithUi() = 0;
    /// Checks and speaks to the user only when a newer version is there.
    virtual void checkUpdateWithoutUi() = 0;
    /// Stops any check or download; no callback runs afterwards.
    virtual void cleanup() = 0;
};

} // namespace kelvara
