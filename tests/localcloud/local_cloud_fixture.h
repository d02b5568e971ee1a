#pragma once

#include "cloud/auth_session_service.h"
#include "core/deployment_settings.h"
#include "journal/logger_service.h"
#include "kit/temp_dir.h"
#include "localcloud/local_cloud.h"
#include "platform/http/http_client.h"

#include <memory>
#include <optional>
#include <string>

namespace kelvara::test {

/// The local cloud in this process with the demo account signed in through the real account
/// session, and the deployment settings the cloud writes.
class LocalCloudFixture {
public:
    static constexpr const char* kEmail = "demo@kelvara.test";
    static constexpr const char* kPassword = "demo pass 1";
    static constexpr std::int64_t kBalance = 3;
    static constexpr const char* kGrantedVin = "W1K2970BENCH00001";

    explicit LocalCloudFixture(std::optional<localcloud::CompanyGrant> grant = {});
    ~LocalCloudFixture();

    /// A grant as a simulator scenario gives it, for kGrantedVin.
    static localcloud::CompanyGrant grant();
    DeploymentSettings deployment() const;
    /// HTTP clients that trust the cloud's certificate.
    HttpClientFactory http() const;

    TempDir support;
    TempDir folder;
    LoggerService logger;
    std::unique_ptr<localcloud::LocalCloud> cloud;
    std::unique_ptr<AuthSessionService> account;
};

} // namespace kelvara::test
