#include "localcloud/local_cloud.h"

#include "core/error.h"
#include "cloud/aws/aws_service_error.h"
#include "cloud/aws/cloud_configuration.h"
#include "cloud/aws/dynamodb_client.h"
#include "localcloud/api_request.h"
#include "platform/crypto.h"
#include "platform/http/http_client.h"

#include <QCryptographicHash>

namespace kelvara::localcloud {
namespace {

/// 32 letters and digits, the shape the lookup requires of the service key.
std::string newApiKey() {
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    const QByteArray random = secureRandomBytes(32);
    std::string key;
    for (const char byte : random) {
        key += alphabet[static_cast<unsigned char>(byte) % alphabet.size()];
    }
    return key;
}

LocalHttpsServerOptions serverOptions(std::uint16_t port) {
    return LocalHttpsServerOptions{.port = port, .recordRequests = false};
}

Json tableDefinition(const std::string& table) {
    Json definition = parseJson(R"({
        "AttributeDefinitions": [{"AttributeName": "license_plate", "AttributeType": "S"}],
        "KeySchema": [{"AttributeName": "license_plate", "KeyType": "HASH"}],
        "ProvisionedThroughput": {"ReadCapacityUnits": 5, "WriteCapacityUnits": 5}})");
    definition["TableName"] = table;
    return definition;
}

/// The bench publishes no release: its feed is a valid appcast with no item, so the program finds
/// nothing newer than itself.
HttpReply updateFeed() {
    HttpReply reply;
    reply.headers = {{"Content-Type", "application/rss+xml; charset=utf-8"}};
    reply.body = R"(<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle">
<channel><title>Kelvara Desktop (demonstration bench: no releases)</title></channel>
</rss>
)";
    return reply;
}

/// The emulators check no signatures: any key serves.
AwsCredentials storageCredentials() {
    return AwsCredentials{LocalCloud::kStorageKey, LocalCloud::kStorageKey, "", {}};
}

} // namespace

const Json& registrationCacheTables() {
    static const Json kTables{{"Sweden", "kelvara-registrations-se"},
                              {"Norway", "kelvara-registrations-no"},
                              {"Denmark", "kelvara-registrations-dk"},
                              {"Netherlands", "kelvara-registrations-nl"}};
    return kTables;
}

LocalCloud::LocalCloud(LocalCloudOptions options, ServerCertificate certificate, Log log, Clock& clock)
    : m_options(std::move(options)), m_log(log ? std::move(log) : Log([](const std::string&) {})),
      m_vehicleDataKey(newApiKey()), m_identity(std::move(certificate), clock, serverOptions(m_options.port)),
      m_vouchers(kVoucherPrefix, m_identity),
      m_reports(kReportPrefix, m_identity.server().origin(), reportFolder(), m_log),
      m_vehicleData(kVehicleDataAccount, m_vehicleDataKey), m_company(m_identity, m_options.companyGrant, clock) {
    std::error_code error;
    std::filesystem::create_directories(reportFolder(), error);
    if (error) {
        throw FileSystemError("Cannot create the report folder (" + error.message() + ")", reportFolder().string());
    }
    m_identity.addUser({.email = m_options.accountEmail,
                        .password = m_options.accountPassword,
                        .groups = Json::array({"voucher_customers"}),
                        .attributes = {{"email", m_options.accountEmail},
                                       {"custom:company", kCompanyName},
                                       {"locale", "International"}}});
    m_identity.setIssuedKeys({kStorageKey, kStorageKey});
    m_vouchers.setBalance(m_options.accountEmail, m_options.voucherBalance);
    m_identity.setOtherRoutes([this](const HttpRequestSeen& request) { return route(request); });
    m_identity.server().setObserver(
        [this](const HttpRequestSeen& request, const HttpReply& reply) { logRequest(request, reply); });
    m_deployment = buildDeploymentSettings();
    // The program reads the document through these checks; a bad endpoint or bucket fails here.
    (void)CloudConfiguration::fromJson(m_deployment["cloudConfiguration"]);
}

HttpReply LocalCloud::route(const HttpRequestSeen& request) {
    if (auto reply = m_vouchers.route(request)) {
        return *reply;
    }
    if (auto reply = m_reports.route(request)) {
        return *reply;
    }
    if (auto reply = m_vehicleData.route(request)) {
        return *reply;
    }
    if (auto reply = m_company.route(request)) {
        return *reply;
    }
    if (request.method == "GET" && request.route() == kUpdateFeedRoute) {
        return updateFeed();
    }
    return messageReply(404, "Not Found");
}

void LocalCloud::logRequest(const HttpRequestSeen& request, const HttpReply& reply) const {
    // Method, route and status only: bodies, queries and headers carry tokens and passwords.
    std::string line = request.method + " " + request.route();
    if (const auto target = request.header("x-amz-target")) {
        line += " " + *target;
    }
    m_log(line + " -> " + std::to_string(reply.status));
}

Json LocalCloud::buildDeploymentSettings() const {
    Json cloudConfiguration = m_identity.cloudConfiguration();
    Json storage{{"bucket", m_options.storageBucket},
                 {"region", kRegion},
                 {"defaultAccessLevel", "guest"},
                 {"Endpoint", m_options.storageEndpoint}};
    cloudConfiguration["storage"]["plugins"]["awsS3StoragePlugin"] = storage;
    const std::string base = origin();
    return Json{{"cloudConfiguration", cloudConfiguration},
                {"voucherApiBaseUrl", base + kVoucherPrefix},
                {"reportApiBaseUrl", base + kReportPrefix},
                {"companyAuthorizationOrigin", base},
                {"registrationCacheRegion", kRegion},
                {"registrationCacheEndpoint", m_options.tablesEndpoint},
                {"registrationCacheTables", registrationCacheTables()},
                {"vehicleDataOrigin", base},
                {"vehicleDataApiKey", m_vehicleDataKey},
                {"vehicleDataAccountIdentifier", kVehicleDataAccount},
                {"vehicleDataProviderName", "Local vehicle data"},
                {"rdwOpenDataOrigin", base},
                {"updateFeedUrl", base + kUpdateFeedRoute}};
}

QCoro::Task<> LocalCloud::createRegistrationTables() {
    try {
        const auto location = DynamoDbLocation::of(kRegion, m_options.tablesEndpoint, "table emulator");
        DynamoDbClient client(makeHttpClientFactory()(), location, storageCredentials());
        for (const auto& [country, table] : registrationCacheTables().items()) {
            try {
                auto callTask = client.call("CreateTable", tableDefinition(table.get<std::string>()));
                co_await std::move(callTask);
                m_log("registration table " + table.get<std::string>() + " created");
            } catch (const AwsServiceError& e) {
                if (e.type() != "ResourceInUseException") {
                    throw;
                }
            }
        }
    } catch (const std::exception& e) {
        m_log(std::string("registration tables not created: ") + e.what());
    }
}

} // namespace kelvara::localcloud
