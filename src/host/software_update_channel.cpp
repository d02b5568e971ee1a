#include "host/software_update_channel.h"

#include "core/async.h"
#include "core/text.h"
#include "host/update_install_mode.h"
#include "host/update_relaunch.h"
#include "platform/update/software_updates.h"
#include "platform/update/update_public_key.h"

#include <QMetaObject>
#include <QProcess>
#include <QStringList>

#ifndef KELVARA_APP_VERSION
#define KELVARA_APP_VERSION "0.0.0+0"
#endif
#ifndef KELVARA_BUILD_VERSION
#define KELVARA_BUILD_VERSION "0.0.0.0"
#endif

namespace kelvara {
namespace {

constexpr char kInvalidKey[] = "invalid_update_key";
constexpr char kInvalidKeyText[] = "Software update verification could not start.";
constexpr char kInvalidActivity[] = "invalid_activity";
constexpr char kInvalidSavedStateText[] = "The saved-test state is invalid.";
constexpr char kInvalidActivityText[] = "The activity identifier is invalid.";
constexpr char kInstalling[] = "update_installing";
constexpr char kInstallingText[] = "Kelvara is preparing an update. Please wait for it to reopen.";
constexpr char kBusy[] = "update_busy";
constexpr char kBusyText[] = "Finish the current test or report before checking for updates.";

std::string textSetting(const DeploymentSettings& deployment, std::string_view key) {
    const auto* value = deployment.find(key);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

/// Resets an install that nothing followed once the limit has passed.
[[nodiscard]] QCoro::Task<> watchInstall(Clock* clock, UpdateState* state, std::uint64_t attempt,
                                         std::chrono::milliseconds limit, CancelSignal stop) {
    auto sleepTask = clock->sleep(limit, stop);
    const bool expired = co_await std::move(sleepTask);
    if (expired) {
        state->abandonUnfollowedInstall(attempt);
    }
}

} // namespace

std::string thisBuildVersion() {
    return KELVARA_BUILD_VERSION;
}

SoftwareUpdateSettings SoftwareUpdateSettings::ofThisBuild(const DeploymentSettings& deployment) {
    SoftwareUpdateSettings settings;
    settings.publicKeyBase64 = updatePublicKey();
    settings.feedUrl = textSetting(deployment, "updateFeedUrl");
    settings.appVersion = KELVARA_APP_VERSION;
    settings.buildVersion = thisBuildVersion();
    return settings;
}

bool startDetached(const std::string& program, const std::vector<std::string>& arguments) {
    QStringList list;
    for (const auto& argument : arguments) {
        list.append(QString::fromStdString(argument));
    }
    return QProcess::startDetached(QString::fromStdString(program), list);
}

bool isInstallablePackagePath(const std::optional<std::string>& path) {
    // Absolute, so that dpkg can never read the path as one of its options.
    return path && path->size() >= 5 && path->front() == '/' && toLowerAscii(path->substr(path->size() - 4)) == ".deb";
}

SoftwareUpdateChannel::SoftwareUpdateChannel(UpdateFramework& framework, SoftwareUpdateSettings settings,
                                             QObject* mainWindow, SoftwareUpdateChannelOptions options)
    : m_framework(framework), m_settings(std::move(settings)), m_options(std::move(options)), m_state(*m_options.state),
      m_guiContext(std::make_unique<QObject>()), m_mainWindow(mainWindow) {
    m_registration = m_options.registry->registerHandler(
        kSoftwareUpdatesChannel, [this](const MethodCall& call, const MethodReply& reply) { handle(call, reply); });
}

SoftwareUpdateChannel::~SoftwareUpdateChannel() {
    if (m_initialized) {
        m_framework.cleanup();
    }
    m_stopWatch.fire();
    m_mainWindow.clear();
}

void SoftwareUpdateChannel::log(const std::string& line) const {
    if (m_options.log) {
        m_options.log(line);
    }
}

void SoftwareUpdateChannel::handle(const MethodCall& call, const MethodReply& reply) {
    const auto& method = call.method;
    if (method == "initialize") {
        initialize(reply);
    } else if (method == "setUnsavedTest") {
        setUnsavedTest(call, reply);
    } else if (method == "beginActivity") {
        const auto id = m_state.beginActivity();
        if (id) {
            reply.success(QVariant::fromValue<qint64>(*id));
        } else {
            reply.error(kInstalling, kInstallingText);
        }
    } else if (method == "endActivity") {
        endActivity(call, reply);
    } else if (method == "check" || method == "checkSilently") {
        check(call, reply);
    } else {
        reply.notImplemented();
    }
}

void SoftwareUpdateChannel::initialize(const MethodReply& reply) {
    if (m_initialized) {
        reply.success();
        return;
    }
    if (!m_framework.setEd25519PublicKey(m_settings.publicKeyBase64)) {
        log(m_settings.publicKeyBase64.empty()
                ? "Software update: this build has no update public key (KELVARA_UPDATE_PUBLIC_KEY), so updates are off."
                : "Software update: the update public key is not the Base64 of 32 bytes.");
        reply.error(kInvalidKey, kInvalidKeyText);
        return;
    }
    m_framework.setAppDetails(m_settings.companyName, m_settings.appName, m_settings.appVersion);
    m_framework.setAppBuildVersion(m_settings.buildVersion);
    if (!m_framework.setAppcastUrl(m_settings.feedUrl)) {
        log("Software update: the update feed (updateFeedUrl) is missing or not an https address.");
        reply.error(kInvalidKey, kInvalidKeyText);
        return;
    }
    m_framework.setLanguage("en");
    m_framework.setCanShutdownCallback([this] { return canShutdown(); });
    m_framework.setShutdownRequestCallback([this] { requestShutdown(); });
    m_framework.setRunInstallerCallback([this](const UpdateInstallRequest& request) { return runInstaller(request); });
    m_framework.setAutomaticCheckForUpdates(false);
    m_framework.init();
    m_initialized = true;
    reply.success();
}

void SoftwareUpdateChannel::check(const MethodCall& call, const MethodReply& reply) {
    if (!m_initialized || !m_state.mayCheck()) {
        reply.error(kBusy, kBusyText);
        return;
    }
    if (call.method == "check") {
        m_framework.checkUpdateWithUi();
    } else {
        m_framework.checkUpdateWithoutUi();
    }
    reply.success();
}

void SoftwareUpdateChannel::endActivity(const MethodCall& call, const MethodReply& reply) {
    const auto type = call.argument.typeId();
    if (type != QMetaType::LongLong && type != QMetaType::Int) {
        reply.error(kInvalidActivity, kInvalidActivityText);
        return;
    }
    m_state.endActivity(call.argument.toLongLong());
    reply.success();
}

void SoftwareUpdateChannel::setUnsavedTest(const MethodCall& call, const MethodReply& reply) {
    if (call.argument.typeId() != QMetaType::Bool) {
        reply.error(kInvalidActivity, kInvalidSavedStateText);
        return;
    }
    m_state.setUnsavedTest(call.argument.toBool());
    reply.success();
}

int SoftwareUpdateChannel::canShutdown() {
    const auto attempt = m_state.beginInstall();
    if (!attempt) {
        return 0;
    }
    QMetaObject::invokeMethod(
        m_guiContext.get(),
        [this, attempt = *attempt] {
            detach(watchInstall(m_options.clock, &m_state, attempt, m_options.installFollowUpLimit, m_stopWatch));
        },
        Qt::QueuedConnection);
    return 1;
}

void SoftwareUpdateChannel::requestShutdown() {
    m_state.requestShutdown();
    log("Software update: closing the main window for the update.");
    QMetaObject::invokeMethod(
        m_guiContext.get(),
        [this] {
            if (m_mainWindow) {
                QMetaObject::invokeMethod(m_mainWindow.data(), "close", Qt::QueuedConnection);
            }
        },
        Qt::QueuedConnection);
}

int SoftwareUpdateChannel::runInstaller(const UpdateInstallRequest& request) {
    if (isInstallablePackagePath(request.packagePath) && startElevatedInstall(request)) {
        m_state.installerStarted();
        log("Software update: the package installer started.");
        return 1;
    }
    m_state.installerFailed();
    log("Software update: the package installer did not start.");
    return -1;
}

bool SoftwareUpdateChannel::startElevatedInstall(const UpdateInstallRequest& request) {
    if (!std::filesystem::path(m_options.hostExecutable).is_absolute()) {
        return false;
    }
    // The installer outlives the window: this program again, as this user, which runs the
    // elevated install through pkexec, keeps its outcome, removes the package and reopens.
    std::vector<std::string> arguments{std::string(kAwaitUpdateInstallSwitch)};
    const auto install = updateInstallArguments(request);
    arguments.insert(arguments.end(), install.begin(), install.end());
    return m_options.startInstaller(m_options.hostExecutable, arguments);
}

} // namespace kelvara
