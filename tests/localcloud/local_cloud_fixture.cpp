#include "localcloud/local_cloud_fixture.h"

#include "cloud/aws/cognito_token_store.h"
#include "core/paths.h"
#include "kit/run_sync.h"
#include "platform/loopback_server_certificate.h"

namespace kelvara::test {

LocalCloudFixture::LocalCloudFixture(std::optional<localcloud::CompanyGrant> companyGrant) {
    overrideApplicationSupportFolder(support.path());
    runSync(logger.initialize());
    cloud = std::make_unique<localcloud::LocalCloud>(
        localcloud::LocalCloudOptions{.folder = folder.path(),
                                      .accountEmail = kEmail,
                                      .accountPassword = kPassword,
                                      .voucherBalance = kBalance,
                                      .storageEndpoint = "http://127.0.0.1:9",
                                      .storageBucket = "kelvara-diagnostics",
                                      .tablesEndpoint = "http://127.0.0.1:9",
                                      .companyGrant = std::move(companyGrant)},
        loopbackServerCertificate());
    account = std::make_unique<AuthSessionService>(
        logger, deployment(),
        AuthSessionOptions{.httpFactory = http(), .tokenStore = [] { return std::make_shared<MemoryTokenStore>(); }});
    runSync(account->initialize());
    runSync(account->signIn(kEmail, kPassword));
}

LocalCloudFixture::~LocalCloudFixture() {
    account.reset();
    spinEventLoop();
    clearApplicationSupportFolderOverride();
}

localcloud::CompanyGrant LocalCloudFixture::grant() {
    return localcloud::CompanyGrant::fromScenario(Json{{"batteryController",
                                                        {{"family", "BMS50"},
                                                         {"vin", kGrantedVin},
                                                         {"certificate", "Q0VSVElGSUNBVEU="},
                                                         {"serial", "0A BC DE 01"},
                                                         {"role", 33},
                                                         {"proof", "UFJPT0Y="}}}});
}

DeploymentSettings LocalCloudFixture::deployment() const {
    return DeploymentSettings::fromJson(cloud->deploymentSettings());
}

HttpClientFactory LocalCloudFixture::http() const {
    return makeHttpClientFactory({.extraCaCertificatesPem = {cloud->certificatePem()}});
}

} // namespace kelvara::test
