#include "platform/update/appcast_updater.h"

#include "core/async.h"
#include "platform/process_runner.h"
#include "platform/update/package_signature.h"

#include <string_view>

namespace kelvara {

struct AppcastUpdater::Session {
    AppcastUpdaterOptions options;
    std::shared_ptr<HttpClient> client;
    QByteArray publicKey;
    std::string appName;
    std::string appVersion;
    std::string buildVersion;
    std::string feedUrl;
    CanShutdownCallback canShutdown;
    ShutdownRequestCallback shutdownRequest;
    RunInstallerCallback runInstaller;
    bool started = false;
    bool closed = false;
    bool checking = false;

    void log(const std::string& line) const {
        if (options.log) {
            options.log(line);
        }
    }

    /// A failure the user should see; a check without UI only logs it.
    void fail(CheckMode mode, const std::string& text) const { fail(mode, text, text); }

    /// A caught failure after `lead`: the user reads its reason in words, the log keeps its text
    /// form with the name of its type.
    void fail(CheckMode mode, const std::string& lead, const std::exception_ptr& failure) const {
        fail(mode, lead + reasonInWords(failure), lead + errorText(failure));
    }

private:
    void fail(CheckMode mode, const std::string& shown, const std::string& logged) const {
        log("Software update: " + logged);
        if (mode == CheckMode::withUi && options.prompt && !closed) {
            options.prompt->showFailure(shown);
        }
    }

    static std::string reasonInWords(const std::exception_ptr& failure);
};

std::string AppcastUpdater::Session::reasonInWords(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const UpdatePackageError& error) {
        return error.message();
    } catch (const ProcessError& error) {
        return error.message();
    } catch (const TimeoutError& error) {
        return error.message();
    } catch (const FileSystemError& error) {
        return error.message();
    } catch (const Error& error) {
        const std::string_view prefix = errorTextPrefix(error.kind());
        const std::string_view text = error.what();
        return std::string(text.substr(text.substr(0, prefix.size()) == prefix ? prefix.size() : 0));
    } catch (...) {
        return errorText(failure);
    }
}

namespace {

using Session = AppcastUpdater::Session;
using CheckMode = AppcastUpdater::CheckMode;

HttpRequest feedRequest(const Session& session) {
    HttpRequest request;
    request.url = session.feedUrl;
    request.headers = {{"Accept", "application/rss+xml, application/xml"}};
    request.timeout = session.options.feedDeadline;
    request.maxResponseBytes = session.options.maxFeedBytes;
    return request;
}

[[nodiscard]] QCoro::Task<std::optional<AppcastItem>> findUpdate(std::shared_ptr<Session> session) {
    auto sendTask = session->client->send(feedRequest(*session));
    const auto response = co_await std::move(sendTask);
    if (response.status != 200) {
        throw HttpClientError("The update feed answered HTTP " + std::to_string(response.status) + ".");
    }
    co_return newestUpdate(parseAppcast(response.body), session->buildVersion);
}

UpdateOffer offerFor(const Session& session, AppcastItem update) {
    return UpdateOffer{session.appName, session.appVersion, std::move(update)};
}

/// Hands the verified package to the host; the package stays only when its installer started,
/// which removes it once it has run.
/// The user asked for this update, so problems are shown even in a check without UI.
void install(const Session& session, const DownloadedPackage& package, const AppcastItem& update) {
    if (!session.canShutdown || session.canShutdown() != 1) {
        package.remove();
        session.fail(CheckMode::withUi, AppcastUpdater::kCannotCloseText);
        return;
    }
    const UpdateInstallRequest request{.packagePath = package.file.string(),
                                       .signatureBase64 = update.edSignature,
                                       .packageName = session.options.expectedPackage.name,
                                       .version = update.version,
                                       .architecture = session.options.expectedPackage.architecture};
    const int started = session.runInstaller ? session.runInstaller(request) : -1;
    if (started != 1) {
        package.remove();
        session.fail(CheckMode::withUi, AppcastUpdater::kInstallerNotStartedText);
        return;
    }
    session.log("Software update: the installer started.");
    if (session.shutdownRequest) {
        session.shutdownRequest();
    }
}

/// The verified package of `update` once its control data show it is the announced update of this
/// program; none, with nothing left behind, after the failure was shown.
[[nodiscard]] QCoro::Task<std::optional<DownloadedPackage>> fetchUpdate(std::shared_ptr<Session> session,
                                                                        AppcastItem update) {
    std::optional<DownloadedPackage> package;
    try {
        auto downloadVerifiedPackageTask = downloadVerifiedPackage(
            *session->client, update, session->publicKey, session->options.downloadFolder, session->options.package);
        auto downloaded = co_await std::move(downloadVerifiedPackageTask);
        package = std::move(downloaded);
    } catch (...) {
        session->fail(CheckMode::withUi, "The update could not be downloaded: ", std::current_exception());
        co_return std::nullopt;
    }
    try {
        auto readPackageControlTask = readPackageControl(package->file, session->options.controlReadDeadline);
        const auto control = co_await std::move(readPackageControlTask);
        requireAnnouncedUpdate(control, update, session->options.expectedPackage, session->buildVersion);
    } catch (...) {
        package->remove();
        session->fail(CheckMode::withUi, "The update was refused: ", std::current_exception());
        co_return std::nullopt;
    }
    co_return package;
}

[[nodiscard]] QCoro::Task<> checkAndInstall(std::shared_ptr<Session> session, CheckMode mode) {
    auto findUpdateTask = findUpdate(session);
    const auto update = co_await std::move(findUpdateTask);
    if (session->closed) {
        co_return;
    }
    if (!update) {
        session->log("Software update: no newer version.");
        if (mode == CheckMode::withUi && session->options.prompt) {
            session->options.prompt->showUpToDate(session->appName);
        }
        co_return;
    }
    session->log("Software update: version " + update->version + " is available.");
    if (!session->options.prompt) {
        co_return;
    }
    auto offerUpdateTask = session->options.prompt->offerUpdate(offerFor(*session, *update));
    const bool accepted = co_await std::move(offerUpdateTask);
    if (!accepted || session->closed) {
        co_return;
    }
    auto fetchUpdateTask = fetchUpdate(session, *update);
    const auto package = co_await std::move(fetchUpdateTask);
    if (!package) {
        co_return;
    }
    if (session->closed) {
        package->remove();
        co_return;
    }
    install(*session, *package, *update);
}

} // namespace

AppcastUpdater::AppcastUpdater(AppcastUpdaterOptions options) : m_session(std::make_shared<Session>()) {
    m_session->options = std::move(options);
}

AppcastUpdater::~AppcastUpdater() {
    cleanup();
}

bool AppcastUpdater::setEd25519PublicKey(const std::string& base64) {
    const auto key = decodeEd25519PublicKey(base64);
    if (!key) {
        return false;
    }
    m_session->publicKey = *key;
    return true;
}

void AppcastUpdater::setAppDetails(const std::string&, const std::string& name, const std::string& version) {
    m_session->appName = name;
    m_session->appVersion = version;
}

void AppcastUpdater::setAppBuildVersion(const std::string& version) {
    m_session->buildVersion = version;
}

bool AppcastUpdater::setAppcastUrl(const std::string& url) {
    try {
        requireSecureUrl(url);
    } catch (const HttpClientError& error) {
        m_session->log("Software update: feed address refused: " + error.message());
        return false;
    }
    m_session->feedUrl = url;
    return true;
}

void AppcastUpdater::setLanguage(const std::string&) {
    // Only English texts exist.
}

void AppcastUpdater::setCanShutdownCallback(CanShutdownCallback callback) {
    m_session->canShutdown = std::move(callback);
}

void AppcastUpdater::setShutdownRequestCallback(ShutdownRequestCallback callback) {
    m_session->shutdownRequest = std::move(callback);
}

void AppcastUpdater::setRunInstallerCallback(RunInstallerCallback callback) {
    m_session->runInstaller = std::move(callback);
}

void AppcastUpdater::setAutomaticCheckForUpdates(bool) {
    // This layer never checks on its own: the application schedules every check.
}

void AppcastUpdater::init() {
    if (m_session->closed || m_session->started) {
        return;
    }
    m_session->client = m_session->options.httpClients();
    m_session->started = true;
}

void AppcastUpdater::checkUpdateWithUi() {
    detach(check(CheckMode::withUi));
}

void AppcastUpdater::checkUpdateWithoutUi() {
    detach(check(CheckMode::withoutUi));
}

QCoro::Task<> AppcastUpdater::check(CheckMode mode) {
    const auto session = m_session;
    if (!session->started || session->closed || session->checking) {
        co_return;
    }
    const bool configured = !session->publicKey.isEmpty() && !session->feedUrl.empty();
    if (!configured) {
        session->fail(mode, "The update check is not configured.");
        co_return;
    }
    session->checking = true;
    try {
        auto checkAndInstallTask = checkAndInstall(session, mode);
        co_await std::move(checkAndInstallTask);
    } catch (...) {
        session->fail(mode, "The update check failed: ", std::current_exception());
    }
    session->checking = false;
}

void AppcastUpdater::cleanup() {
    m_session->closed = true;
    if (m_session->client) {
        m_session->client->close();
    }
}

} // namespace kelvara
