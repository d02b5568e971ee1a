#pragma once

#include "app/shell_controller.h"
#include "cloud/auth_session_service.h"
#include "cloud/aws/cognito_token_store.h"
#include "localcloud/local_identity_service.h"
#include "platform/loopback_server_certificate.h"
#include "journal/logger_service.h"
#include "platform/method_channel.h"
#include "platform/update/software_updates.h"
#include "kit/temp_dir.h"

#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kelvara::test {

/// The host's software-update channel as the application reaches it: every call is answered at
/// once and recorded as "method" or "method(argument)".
class FakeHostChannel {
public:
    explicit FakeHostChannel(MethodChannelRegistry& registry);

    const std::vector<std::string>& calls() const { return m_calls; }
    void clearCalls() { m_calls.clear(); }
    /// An update is installing: new activities are refused.
    void refuseActivities() { m_refuseActivities = true; }
    /// Runs at each call, before it is answered.
    void onCall(std::function<void(const MethodCall&)> observer) { m_observer = std::move(observer); }

private:
    void handle(const MethodCall& call, const MethodReply& reply);

    std::vector<std::string> m_calls;
    std::int64_t m_lastActivity{0};
    bool m_refuseActivities{false};
    std::function<void(const MethodCall&)> m_observer;
    MethodChannelRegistry::Registration m_registration;
};

/// One application's worth of parts on loopback fakes: the identity service with one account, a
/// logger writing into a temporary support folder, the fake host channel with the update client
/// on it, and the account session. The support folder override is undone on destruction.
struct DesktopFixture {
    static constexpr const char* kEmail = "tech@workshop.test";
    static constexpr const char* kPassword = "correct horse 9";
    static constexpr const char* kCompany = "Garage Nord";

    DesktopFixture();
    ~DesktopFixture();
    DesktopFixture(const DesktopFixture&) = delete;
    DesktopFixture& operator=(const DesktopFixture&) = delete;

    /// A new account session over `tokens` (a restart of the program keeps its token store).
    std::unique_ptr<AuthSessionService> makeAccount(std::shared_ptr<CognitoTokenStore> tokens);
    DeploymentSettings deployment() const;
    ShellServices shellServices();
    /// Whether the logger has a line that contains `text`.
    bool logged(const std::string& text) const;

    localcloud::LocalIdentityService identity{loopbackServerCertificate()};
    TempDir support;
    LoggerService logger;
    std::shared_ptr<MemoryTokenStore> tokens = std::make_shared<MemoryTokenStore>();
    MethodChannelRegistry registry;
    FakeHostChannel host{registry};
    SoftwareUpdates updates;
    std::unique_ptr<AuthSessionService> account;
};

/// The host's window as the tests make it: a top-level widget the application fills, shown on the
/// offscreen platform so that clicks and keys reach it.
std::unique_ptr<QWidget> makeHostWindow();

} // namespace kelvara::test
