// The program's own clients against the local cloud's services, and the program itself.
#include "localcloud/local_cloud_fixture.h"

#include "cloud/mercedes_company_credentials.h"
#include "cloud/report_service.h"
#include "cloud/vehicle_lookup_service.h"
#include "cloud/voucher_service.h"
#include "core/atomic_file.h"
#include "core/hex.h"
#include "core/json.h"
#include "core/paths.h"
#include "demo/demo_bench.h"
#include "kit/child_process.h"
#include "kit/run_sync.h"
#include "kit/temp_dir.h"
#include "kit/test_certificates.h"
#include "cloud/aws/cognito_token_store.h"
#include "localcloud/vehicle_data_api.h"
#include "models/diagnostic_profile.h"
#include "models/input_rules.h"
#include "models/vehicle_catalogue.h"
#include "platform/update/appcast.h"
#include "kelvara_build_paths.h"

#include <QProcess>
#include <QStandardPaths>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>

using namespace kelvara;
using namespace kelvara::test;
using namespace std::chrono_literals;
using testing::HasSubstr;

namespace {

const std::filesystem::path kSource(KELVARA_SOURCE_DIR);

/// The text of a PDF document as pdftotext reads it; none when the tool is not installed.
std::optional<std::string> pdfText(const QByteArray& pdf, const TempDir& folder) {
    const QString tool = QStandardPaths::findExecutable("pdftotext");
    if (tool.isEmpty()) {
        return std::nullopt;
    }
    const auto file = folder.path() / "report.pdf";
    writeFileAtomically(file, pdf.toStdString());
    QProcess process;
    process.start(tool, {QString::fromStdString(file.string()), "-"});
    if (!process.waitForFinished(30'000) || process.exitCode() != 0) {
        throw std::runtime_error("pdftotext failed");
    }
    return process.readAllStandardOutput().toStdString();
}

HttpResponse fetch(LocalCloudFixture& f, HttpRequest request) {
    request.timeout = 10s;
    return runSync(f.http()()->send(std::move(request)));
}

Json reportData() {
    return Json{{"brand", "Volvo"},
                {"model", "XC40"},
                {"vin", "YV1XZK9V0P2012345"},
                {"license_plate", "KLV001"},
                {"Battery SoH", 93.5},
                {"Battery SoC", 80},
                {"battery_capacity_gross", 82.0},
                {"diagnostic_test_id", "KLV-TEST-1767225600000-0123456789abcdef01234567"}};
}

const QByteArray kF100 = *parseHexBytes("62F10000A01307");
const QByteArray kBackendId(20, '\x11');

std::shared_ptr<MercedesCompanyCredentials> companyClient(LocalCloudFixture& f, const std::string& vin) {
    MercedesCompanyOptions options;
    options.origin = f.deployment().requireText(MercedesCompanyOptions::kOriginSetting);
    options.httpClientFactory = f.http();
    AuthSessionService* account = f.account.get();
    return std::make_shared<MercedesCompanyCredentials>(
        MercedesCompanyContext(vin, "BMS50", "test_0001", kF100), [account] { return account->idToken(); }, options);
}

} // namespace

TEST(LocalCloudReports, aSubmittedReportComesBackAsAPdfWithTheVinAndTheStateOfHealth) {
    LocalCloudFixture f;
    TempDir preferences;
    auto service = ReportService::create(
        *f.account, nullptr, f.deployment(),
        ReportServiceOptions{.httpFactory = f.http(), .preferences = PreferenceStore(preferences.path() / "p.ini")});
    const PreparedReport report = runSync(service->prepare(reportData(), std::nullopt));
    const ReportResult result = runSync(service->submit(report));

    EXPECT_TRUE(result.warnings.empty());
    EXPECT_EQ(f.account->voucherBalance(), LocalCloudFixture::kBalance - 1);
    EXPECT_TRUE(std::filesystem::exists(f.cloud->reportFolder() / (report.certificateId + ".pdf")));
    const HttpResponse download = fetch(f, HttpRequest{.method = "GET", .url = result.downloadUrl});
    ASSERT_EQ(download.status, 200);
    ASSERT_TRUE(download.body.startsWith("%PDF"));
    const std::string insightPdf = runSync(service->dealerInsightPdf(report.certificateId, "en"));
    EXPECT_EQ(insightPdf, result.downloadUrl);
    (void)waitUntil([&] { return service.use_count() == 1; });

    const auto text = pdfText(download.body, preferences);
    if (!text) {
        GTEST_SKIP() << "pdftotext is not installed (scripts/install-deps.sh installs poppler-utils)";
    }
    EXPECT_THAT(*text, HasSubstr("YV1XZK9V0P2012345"));
    EXPECT_THAT(*text, HasSubstr("State of health: 93.5 %"));
    EXPECT_THAT(*text, HasSubstr(report.certificateId));
    EXPECT_THAT(*text, HasSubstr("State of charge: 80 %"));
    EXPECT_THAT(*text, HasSubstr("Gross battery capacity: 82 kWh"));
    EXPECT_THAT(*text, testing::Not(HasSubstr("battery_capacity_gross"))) << "readings are named in words";
}

TEST(LocalCloudReports, malformedPeerInputGetsAClearRefusal) {
    struct Case {
        const char* name;
        std::string path;
        QByteArray body;
        int status;
        const char* message;
    };
    const std::string validEnvelope = dumpCompact(Json{{"body", dumpCompact(reportData())}});
    Json noVin = reportData();
    noVin.erase("vin");
    noVin["certificate_id"] = "KLV-20260101-ABCDEF";
    const Case cases[] = {
        {"not JSON", "/reports/dev/en", "{", 400, "not a report envelope"},
        {"no certificate id", "/reports/dev/en", QByteArray::fromStdString(validEnvelope), 400, "certificate id"},
        {"no VIN", "/reports/dev/v2/report", QByteArray::fromStdString(dumpCompact(Json{{"body", dumpCompact(noVin)}})),
         400, "VIN"},
        {"deep nesting", "/reports/dev/en", QByteArray(200, '['), 400, "not a report envelope"},
        {"over the size limit", "/reports/dev/en", QByteArray(9 * 1024 * 1024, ' '), 413, "Content Too Large"},
        {"a file outside the reports", "/report-files/..%2Fdeployment.json", "", 404, "Not Found"},
    };
    LocalCloudFixture f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpRequest request = HttpRequest::jsonPost(f.cloud->origin() + c.path, c.body, 10s);
        if (c.path.starts_with("/report-files")) {
            request.method = "GET";
            request.body.reset();
        }
        const HttpResponse response = fetch(f, std::move(request));
        EXPECT_EQ(response.status, c.status);
        EXPECT_THAT(response.body.toStdString(), HasSubstr(c.message));
    }
}

TEST(LocalCloudVouchers, theBalanceRedeemingAndTheTokenCheckThroughTheVoucherClient) {
    LocalCloudFixture f;
    VoucherService vouchers(f.deployment(), f.http());
    const std::string token = runSync(f.account->idToken());

    EXPECT_EQ(runSync(vouchers.balance(token)), LocalCloudFixture::kBalance);
    EXPECT_EQ(runSync(vouchers.redeem("  demo-2026 ", token)), LocalCloudFixture::kBalance + 10);
    EXPECT_THAT(runSyncError(vouchers.redeem("DEMO-2026", token)), HasSubstr("HTTP 409"));
    EXPECT_THAT(runSyncError(vouchers.redeem("no", token)), HasSubstr("HTTP 400"));
    EXPECT_THAT(runSyncError(vouchers.balance("aaa.bbb.ccc")), HasSubstr("HTTP 401"));
}

TEST(LocalCloudCompany, theGrantedVinGetsTheGrantAndAnotherVinIsRefused) {
    LocalCloudFixture f(LocalCloudFixture::grant());
    const auto granted = companyClient(f, LocalCloudFixture::kGrantedVin);
    runSync(granted->reserve());
    const auto certificate = runSync(
        granted->diagnosticCertificate(kBackendId, "BMS50", LocalCloudFixture::kGrantedVin));
    EXPECT_EQ(certificate.certificate, QByteArray("CERTIFICATE"));
    EXPECT_EQ(certificate.serial, QByteArray::fromHex("0ABCDE01"));
    EXPECT_EQ(certificate.role, 33);
    EXPECT_EQ(runSync(granted->proofOfOwnership(kBackendId, QByteArray(16, '\xC0'), certificate.serial)),
              QByteArray("PROOF"));
    runSync(granted->finish(true));

    const auto other = companyClient(f, "WDD2970BENCH00002");
    EXPECT_THAT(runSyncError(other->reserve()), HasSubstr("MercedesCompanyException(noMatchingDiagnosticCertificate)"));
}

TEST(LocalCloudCompany, withoutAGrantEveryJobIsRefused) {
    LocalCloudFixture f;
    const auto client = companyClient(f, LocalCloudFixture::kGrantedVin);
    EXPECT_THAT(runSyncError(client->reserve()), HasSubstr("MercedesCompanyException(diagnosticCertificateMissing)"));
}

TEST(LocalCloudCompany, aScenarioWithAMalformedGrantNamesTheMember) {
    struct Case {
        const char* member;
        Json value;
    };
    const Case cases[] = {{"family", "BMS60"}, {"vin", "SHORT"}, {"certificate", "not base64!"},
                          {"serial", "0G"},    {"role", 128},    {"proof", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member);
        Json scenario{{"batteryController",
                       {{"family", "BMS50"},
                        {"vin", LocalCloudFixture::kGrantedVin},
                        {"certificate", "QQ=="},
                        {"serial", "0A"},
                        {"role", 3},
                        {"proof", "QQ=="}}}};
        scenario["batteryController"][c.member] = c.value;
        try {
            (void)localcloud::CompanyGrant::fromScenario(scenario);
            ADD_FAILURE() << "accepted";
        } catch (const FormatError& e) {
            EXPECT_THAT(e.what(), HasSubstr(std::string("batteryController.") + c.member));
        }
    }
}

TEST(LocalCloudLookup, demoPlatesAreFoundThroughTheLookupClientAndAnUnknownOneIsNot) {
    LocalCloudFixture f;
    VehicleCatalogue catalogue(kSource / kVehicleCatalogueAsset);
    VehicleLookupService lookup(*f.account, catalogue, f.deployment(), {.httpFactory = f.http()});

    const Json swedish = runSync(lookup.lookup("klv 001", "Sweden"));
    EXPECT_EQ(swedish["brand"], "Volvo");
    EXPECT_EQ(swedish["vin"], "YV1XZK9V0P2012345");
    const Json dutch = runSync(lookup.lookup("KLV003", "Netherlands"));
    EXPECT_EQ(dutch["brand"], "Renault");
    EXPECT_EQ(dutch["engine_type"], "Electric");
    EXPECT_THAT(runSyncError(lookup.lookup("ZZZ999", "Norway")), HasSubstr("Registration not found."));
}

/// Whether a shipped profile of `brand` lists `model`, compared as the vehicle selection compares them.
bool shippedProfileLists(const std::string& brand, const std::string& model) {
    for (const auto& file : std::filesystem::directory_iterator(kSource / "assets" / "profiles")) {
        const DiagnosticProfile profile(parseJson(readFile(file.path()), file.path().string()));
        const auto models = profile.models();
        if (profile.brand() == brand && std::any_of(models.begin(), models.end(), [&](const std::string& listed) {
                return comparableName(listed) == comparableName(model);
            })) {
            return true;
        }
    }
    return false;
}

TEST(LocalCloudLookup, everyDemoPlateLeadsToACatalogueVariantAndAShippedProfile) {
    LocalCloudFixture f;
    VehicleCatalogue catalogue(kSource / kVehicleCatalogueAsset);
    VehicleLookupService lookup(*f.account, catalogue, f.deployment(), {.httpFactory = f.http()});
    for (const localcloud::DemoVehicle& vehicle : localcloud::demoVehicles()) {
        SCOPED_TRACE(vehicle.plate);
        const Json record = runSync(lookup.lookup(vehicle.plate, "Sweden"));
        EXPECT_EQ(record.value("catalogue_status", ""), "matched") << record.dump();
        EXPECT_EQ(record.value("catalogue_confirmation_required", true), false);
        const std::string series = record.value("series", "");
        EXPECT_TRUE(shippedProfileLists(record.value("brand", ""), series)) << series;
    }
}

// The bench prints a vehicle to choose by hand and a plate to look up instead; both lead to the
// same vehicle, model year included.
TEST(LocalCloudLookup, theBenchsManualChoiceIsTheVehicleItsPlateLooksUp) {
    LocalCloudFixture f;
    VehicleCatalogue catalogue(kSource / kVehicleCatalogueAsset);
    VehicleLookupService lookup(*f.account, catalogue, f.deployment(), {.httpFactory = f.http()});
    for (const DemoVehicle vehicle : {DemoVehicle::volvo, DemoVehicle::mercedes, DemoVehicle::renault}) {
        const DemoVehicleChoice choice = demoVehicleChoice(vehicle);
        SCOPED_TRACE(choice.text());
        const Json record = runSync(lookup.lookup(choice.plate, "Sweden"));
        EXPECT_EQ(record.value("brand", ""), choice.brand);
        EXPECT_EQ(record["model_year"].dump(), std::to_string(choice.modelYear)) << record.dump();
    }
    EXPECT_EQ(demoVehicleChoice(DemoVehicle::renault).text(), "Renault, Mégane E-TECH, 2023, Mégane E-TECH EV60");
}

TEST(LocalCloudUpdates, theDeploymentNamesAnUpdateFeedThatOffersNothingNewer) {
    LocalCloudFixture f;
    const std::string feedUrl = f.deployment().requireText("updateFeedUrl");
    EXPECT_TRUE(feedUrl.starts_with("https://127.0.0.1:")) << feedUrl;
    const HttpResponse feed = fetch(f, HttpRequest{.method = "GET", .url = feedUrl});
    ASSERT_EQ(feed.status, 200);
    EXPECT_FALSE(newestUpdate(parseAppcast(feed.body), "0.0.0.0")) << feed.body.toStdString();
}

TEST(LocalCloudProgram, writesTheDeploymentSignsTheDemoAccountInAndEndsCleanlyOnSigterm) {
    TempDir files;
    const TestCertificate certificate = makeSelfSignedCertificate("127.0.0.1");
    writeFileAtomically(files.path() / "cert.pem", certificate.certificatePem);
    writeFileAtomically(files.path() / "key.pem", certificate.privateKeyPem);
    const auto folder = files.path() / "bench";
    ChildProcess program({KELVARA_LOCAL_CLOUD_PROGRAM, "--folder", folder.string(), "--certificate",
                          (files.path() / "cert.pem").string(), "--key", (files.path() / "key.pem").string(),
                          "--account-email", "demo@kelvara.test", "--account-password", "demo pass 1",
                          "--voucher-balance", "7", "--storage-endpoint", "http://127.0.0.1:9", "--storage-bucket",
                          "kelvara-diagnostics", "--tables-endpoint", "http://127.0.0.1:9"});
    const auto ready = program.readLine(30s);
    ASSERT_TRUE(ready && ready->starts_with("ready https://127.0.0.1:")) << ready.value_or("<end of output>");
    const std::string origin = ready->substr(6);
    const Json deployment = parseJson(readFile(folder / "deployment.json"));
    EXPECT_EQ(deployment["reportApiBaseUrl"], origin + "/reports/dev");
    EXPECT_EQ(deployment["companyAuthorizationOrigin"], origin);
    EXPECT_EQ(deployment["registrationCacheEndpoint"], "http://127.0.0.1:9");

    {
        TempDir support;
        overrideApplicationSupportFolder(support.path());
        LoggerService logger;
        runSync(logger.initialize());
        AuthSessionService account(
            logger, DeploymentSettings::fromJson(deployment),
            AuthSessionOptions{
                .httpFactory = makeHttpClientFactory({.extraCaCertificatesPem = {certificate.certificatePem}}),
                .tokenStore = [] { return std::make_shared<MemoryTokenStore>(); }});
        runSync(account.initialize());
        runSync(account.signIn("demo@kelvara.test", "demo pass 1"));
        EXPECT_TRUE(account.signedIn());
        EXPECT_TRUE(account.voucherCustomer());
        EXPECT_EQ(account.voucherBalance(), 7);
        EXPECT_THAT(runSyncError(account.signIn("demo@kelvara.test", "wrong password")),
                    HasSubstr("Incorrect username or password."));
        clearApplicationSupportFolderOverride();
    }

    ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
    EXPECT_EQ(program.waitForExit(10s), 0);
    EXPECT_FALSE(program.signalled());
}

TEST(LocalCloudProgram, aWrongCommandLineExitsWithTwo) {
    ChildProcess program({KELVARA_LOCAL_CLOUD_PROGRAM, "--folder", "/tmp"});
    EXPECT_EQ(program.waitForExit(10s), 2);
}
