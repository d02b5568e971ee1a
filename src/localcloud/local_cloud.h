#pragma once

#include "core/clock.h"
#include "core/json.h"
#include "localcloud/company_authorization_api.h"
#include "localcloud/company_grant.h"
#include "localcloud/local_identity_service.h"
#include "localcloud/report_api.h"
#include "localcloud/vehicle_data_api.h"
#include "localcloud/voucher_api.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kelvara::localcloud {

struct LocalCloudOptions {
    std::filesystem::path folder; ///< reports go to <folder>/reports
    std::uint16_t port{0};        ///< 0: any free port
    std::string accountEmail;
    std::string accountPassword;
    std::int64_t voucherBalance{0};
    std::string storageEndpoint; ///< the storage emulator, "http://127.0.0.1:<port>"
    std::string storageBucket;
    std::string tablesEndpoint; ///< the table emulator
    std::optional<CompanyGrant> companyGrant{};
};

/// Every service of the demonstration bench on one HTTPS listener on 127.0.0.1: the identity
/// service with the one demo account (a voucher customer), the voucher, report, vehicle-data and
/// company authorization APIs, and a software-update feed without releases. The identity pool hands out the storage
/// emulator's key pair, so the program's uploads land in the emulator's bucket.
class LocalCloud {
public:
    static constexpr const char* kVoucherPrefix = "/vouchers/dev";
    static constexpr const char* kReportPrefix = "/reports/dev";
    static constexpr const char* kUpdateFeedRoute = "/updates/appcast.xml";
    static constexpr const char* kRegion = LocalIdentityService::kRegion;
    /// The one key pair the storage emulator knows.
    static constexpr const char* kStorageKey = "S3RVER";
    static constexpr const char* kCompanyName = "Kelvara Demo Workshop";
    static constexpr const char* kVehicleDataAccount = "kelvara-demo";

    using Log = std::function<void(const std::string&)>;

    /// Listens at once; SocketError when the port is taken, FormatError for a bad certificate,
    /// key or endpoint.
    LocalCloud(LocalCloudOptions options, ServerCertificate certificate, Log log = {}, Clock& clock = Clock::system());

    std::string origin() const { return m_identity.server().origin(); }
    const std::string& certificatePem() const { return m_identity.server().certificatePem(); }
    /// The deployment settings of the program pointed at this cloud and the emulators.
    const Json& deploymentSettings() const { return m_deployment; }
    std::filesystem::path reportFolder() const { return m_options.folder / "reports"; }
    const VoucherApi& vouchers() const { return m_vouchers; }

    /// Creates the registration cache tables in the table emulator; tables already there are
    /// kept. Failures are logged, never thrown: lookups then go to the vehicle-data service.
    [[nodiscard]] QCoro::Task<> createRegistrationTables();

private:
    HttpReply route(const HttpRequestSeen& request);
    void logRequest(const HttpRequestSeen& request, const HttpReply& reply) const;
    Json buildDeploymentSettings() const;

    LocalCloudOptions m_options;
    Log m_log;
    std::string m_vehicleDataKey;
    LocalIdentityService m_identity;
    VoucherApi m_vouchers;
    ReportApi m_reports;
    VehicleDataApi m_vehicleData;
    CompanyAuthorizationApi m_company;
    Json m_deployment;
};

/// The registration cache table of each lookup country.
const Json& registrationCacheTables();

} // namespace kelvara::localcloud
