#pragma once

#ifndef Q_MOC_RUN
#include "core/cancel_signal.h"
#include "core/clock.h"
#endif
#include "core/deployment_settings.h"
#include "core/log_sink.h"
#include "core/paths.h"
#include "platform/method_channel.h"
#include "platform/update/update_framework.h"

#include "host/update_state.h"

#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvara {

/// This program's build version, dotted decimal numbers ("0.2.15.17").
std::string thisBuildVersion();

/// What `initialize` hands to the update framework.
struct SoftwareUpdateSettings {
    std::string publicKeyBase64{}; ///< `updatePublicKey()`: the build's key, never a deployment's
    std::string feedUrl{};         ///< deployment setting `updateFeedUrl`
    std::string companyName{"Marrowind AI"};
    std::string appName{"Kelvara Desktop"};
    std::string appVersion{};   ///< "0.2.15+17"
    std::string buildVersion{}; ///< "0.2.15.17"

    /// This build's versions and update key with the deployment's feed. A deployment cannot
    /// change the key; the feed it names can offer only packages that key signed. A missing key
    /// or feed stays empty, so `initialize` refuses and the reason is logged.
    static SoftwareUpdateSettings ofThisBuild(const DeploymentSettings& deployment);
};

/// Starts a program by absolute path with an argument list, detached; false when it did not start.
using DetachedStarter = std::function<bool(const std::string& program, const std::vector<std::string>& arguments)>;
bool startDetached(const std::string& program, const std::vector<std::string>& arguments);

/// An installer path the host runs: ".deb" at the end in any case, at least 5 characters, absolute.
bool isInstallablePackagePath(const std::optional<std::string>& path);

struct SoftwareUpdateChannelOptions {
    MethodChannelRegistry* registry{&MethodChannelRegistry::shared()};
    UpdateState* state{&UpdateState::process()};
    DetachedStarter startInstaller{startDetached};
    /// How long an update may stay installing after can-shutdown without an installer start or a
    /// shutdown request before activities and checks are allowed again.
    std::chrono::milliseconds installFollowUpLimit{std::chrono::minutes(2)};
    Clock* clock{&Clock::system()};
    LogSink log{};
    /// The program whose install modes run the update: this one, by its full path.
    std::string hostExecutable{runningExecutable()};
};

/// The host's software-update channel: configures the update framework when the application asks,
/// starts its checks, hands out activity tokens and keeps the update state that the framework's
/// callbacks consult before an update may close the program. Created and destroyed with the main
/// window on the GUI thread; the callbacks may run on any thread.
class SoftwareUpdateChannel {
public:
    SoftwareUpdateChannel(UpdateFramework& framework, SoftwareUpdateSettings settings, QObject* mainWindow,
                          SoftwareUpdateChannelOptions options = {});
    SoftwareUpdateChannel(const SoftwareUpdateChannel&) = delete;
    SoftwareUpdateChannel& operator=(const SoftwareUpdateChannel&) = delete;
    /// Ends the framework when it was initialised.
    ~SoftwareUpdateChannel();

    bool initialized() const { return m_initialized; }

    /// The framework's callbacks.
    int canShutdown();
    void requestShutdown();
    /// Starts this program's wait for its elevated install of the request's package, which then
    /// starts the program again.
    int runInstaller(const UpdateInstallRequest& request);

private:
    void handle(const MethodCall& call, const MethodReply& reply);
    void initialize(const MethodReply& reply);
    void check(const MethodCall& call, const MethodReply& reply);
    void endActivity(const MethodCall& call, const MethodReply& reply);
    void setUnsavedTest(const MethodCall& call, const MethodReply& reply);
    void log(const std::string& line) const;
    bool startElevatedInstall(const UpdateInstallRequest& request);

    UpdateFramework& m_framework;
    SoftwareUpdateSettings m_settings;
    SoftwareUpdateChannelOptions m_options;
    UpdateState& m_state;
    /// Lives on the GUI thread: callbacks from other threads post their window and timer work here.
    std::unique_ptr<QObject> m_guiContext;
    QPointer<QObject> m_mainWindow;
    CancelSignal m_stopWatch;
    bool m_initialized = false;
    MethodChannelRegistry::Registration m_registration;
};

} // namespace kelvara
