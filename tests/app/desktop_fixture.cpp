#include "app/desktop_fixture.h"

#include "core/paths.h"
#include "platform/http/http_client.h"
#include "kelvara_build_paths.h"

#include <QCoreApplication>
#include <QTest>

namespace kelvara::test {
namespace {

/// The window tests keep no update preference: it counts as stored at once.
QCoro::Task<> savedAtOnce() {
    co_return;
}

} // namespace

FakeHostChannel::FakeHostChannel(MethodChannelRegistry& registry)
    : m_registration(registry.registerHandler(
          kSoftwareUpdatesChannel, [this](const MethodCall& call, const MethodReply& reply) { handle(call, reply); })) {
}

void FakeHostChannel::handle(const MethodCall& call, const MethodReply& reply) {
    if (m_observer) {
        m_observer(call);
    }
    m_calls.push_back(call.argument.isValid() ? call.method + "(" + call.argument.toString().toStdString() + ")"
                                              : call.method);
    if (call.method == "beginActivity") {
        if (m_refuseActivities) {
            reply.error("update_installing", "Kelvara is preparing an update. Please wait for it to reopen.");
            return;
        }
        reply.success(QVariant::fromValue<qint64>(++m_lastActivity));
        return;
    }
    reply.success();
}

DesktopFixture::DesktopFixture()
    : updates(SoftwareUpdatesOptions{.registry = &registry,
                                     .readAutomatic = [] { return std::optional<bool>(false); },
                                     .writeAutomatic = [](bool) { return savedAtOnce(); }}) {
    identity.addUser({.email = kEmail,
                      .password = kPassword,
                      .attributes = {{"email", kEmail}, {"custom:company", kCompany}, {"locale", "Norway"}}});
    overrideApplicationSupportFolder(support.path());
    account = makeAccount(tokens);
}

DesktopFixture::~DesktopFixture() {
    // The account session's work holds it; a sign-out still revoking its token ends first.
    (void)QTest::qWaitFor([this] { return !account || !account->busy(); }, 10000);
    // Calls the test's windows queued when they went are answered before the host channel goes.
    for (int turn = 0; turn < 3; ++turn) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
    clearApplicationSupportFolderOverride();
}

std::unique_ptr<AuthSessionService> DesktopFixture::makeAccount(std::shared_ptr<CognitoTokenStore> store) {
    return std::make_unique<AuthSessionService>(
        logger, deployment(),
        AuthSessionOptions{
            .httpFactory = makeHttpClientFactory({.extraCaCertificatesPem = {identity.server().certificatePem()}}),
            .tokenStore = [store] { return store; }});
}

DeploymentSettings DesktopFixture::deployment() const {
    return DeploymentSettings::fromJson(Json{{"cloudConfiguration", identity.cloudConfiguration()}});
}

ShellServices DesktopFixture::shellServices() {
    return {.updates = &updates,
            .inventory = []() -> QCoro::Task<std::vector<DiagnosticNetworkInterface>> {
                co_return std::vector<DiagnosticNetworkInterface>();
            },
            .dataFolder = KELVARA_SOURCE_DIR,
            .deployment = deployment()};
}

bool DesktopFixture::logged(const std::string& text) const {
    for (const auto& line : logger.recentLines()) {
        if (line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::unique_ptr<QWidget> makeHostWindow() {
    auto window = std::make_unique<QWidget>();
    window->resize(1280, 720);
    window->show();
    return window;
}

} // namespace kelvara::test
