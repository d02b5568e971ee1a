#pragma once

#include "core/log_sink.h"
#include "platform/http/http_client.h"
#include "platform/update/appcast.h"
#include "platform/update/package_control.h"
#include "platform/update/package_download.h"
#include "platform/update/update_framework.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace kelvara {

/// What the user is asked before an update downloads.
struct UpdateOffer {
    std::string appName;
    std::string currentVersion; ///< the version people know ("0.2.15+17")
    AppcastItem update;
};

/// The update dialogs. A check without UI only ever calls `offerUpdate`.
class UpdatePrompt {
public:
    virtual ~UpdatePrompt() = default;
    /// True when the user wants the update downloaded and installed now.
    [[nodiscard]] virtual QCoro::Task<bool> offerUpdate(UpdateOffer offer) = 0;
    virtual void showUpToDate(const std::string& appName) = 0;
    virtual void showFailure(const std::string& text) = 0;
};

struct AppcastUpdaterOptions {
    HttpClientFactory httpClients{makeHttpClientFactory()};
    std::shared_ptr<UpdatePrompt> prompt{};
    /// Each download gets a private folder of its own below this one.
    std::filesystem::path downloadFolder{std::filesystem::temp_directory_path()};
    std::int64_t maxFeedBytes{1 << 20};
    std::chrono::milliseconds feedDeadline{std::chrono::seconds(30)};
    PackageDownloadLimits package{};
    /// The only package an update may install, and how long reading its control data may take.
    ExpectedPackage expectedPackage{ExpectedPackage::ofThisBuild()};
    std::chrono::milliseconds controlReadDeadline{std::chrono::seconds(30)};
    LogSink log{};
};

/// The update framework: reads the appcast over https, picks the newest Linux package above the
/// build version, asks the user, downloads it within a size cap and a deadline and installs only
/// a package whose Ed25519 signature verifies and whose control data name this program's package,
/// this build's architecture and the announced version, through the host's callbacks
/// (can-shutdown, then run-installer, then shutdown request). It never checks on its own and never
/// starts an installer itself. Runs on the GUI thread; one check at a time.
class AppcastUpdater final : public UpdateFramework {
public:
    explicit AppcastUpdater(AppcastUpdaterOptions options = {});
    AppcastUpdater(const AppcastUpdater&) = delete;
    AppcastUpdater& operator=(const AppcastUpdater&) = delete;
    ~AppcastUpdater() override;

    bool setEd25519PublicKey(const std::string& base64) override;
    void setAppDetails(const std::string& company, const std::string& name, const std::string& version) override;
    void setAppBuildVersion(const std::string& version) override;
    bool setAppcastUrl(const std::string& url) override;
    void setLanguage(const std::string& language) override;
    void setCanShutdownCallback(CanShutdownCallback callback) override;
    void setShutdownRequestCallback(ShutdownRequestCallback callback) override;
    void setRunInstallerCallback(RunInstallerCallback callback) override;
    void setAutomaticCheckForUpdates(bool automatic) override;
    void init() override;
    void checkUpdateWithUi() override;
    void checkUpdateWithoutUi() override;
    void cleanup() override;

    enum class CheckMode {
        withUi,
        withoutUi
    };
    /// The check itself, completing when it has ended; failures are shown (with UI) and logged,
    /// never thrown. Does nothing before `init`, after `cleanup` or while another check runs.
    [[nodiscard]] QCoro::Task<> check(CheckMode mode);

    static constexpr const char* kCannotCloseText =
        "Kelvara cannot close for the update now. Finish the current test or report, then check again.";
    static constexpr const char* kInstallerNotStartedText = "The update could not be started.";

    struct Session;

private:
    std::shared_ptr<Session> m_session;
};

} // namespace kelvara
