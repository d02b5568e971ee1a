// Registration lookups end to end: the cache tables in a real table emulator (dynalite from the
// npm registry, installed by scripts/install-deps.sh into tools/emulators), the vehicle-data and
// open-data services as loopback fakes beside the identity fake.

#include "cloud/vehicle_lookup_service.h"
#include "core/text.h"
#include "cloud/aws/dynamodb_attributes.h"
#include "cloud/aws/dynamodb_client.h"
#include "cloud/diagnostic_queue_fixture.h"
#include "models/vehicle_catalogue.h"
#include "platform/scripted_http_client.h"
#include "demo/cloud_emulators.h"
#include "kit/run_sync.h"
#include "kelvara_build_paths.h"

#include <QFile>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace kelvara;
using namespace kelvara::test;
using namespace std::chrono_literals;
using testing::AllOf;
using testing::Contains;
using testing::Each;
using testing::HasSubstr;
using testing::Not;

namespace {

// Root of the source tree, from which the answers, the vehicle catalogue and the emulator runtime
// are read.
const std::filesystem::path kSource(KELVARA_SOURCE_DIR);
// Sent as the "x-auth-key" header. Several tests require that no log line ever contains it.
constexpr const char* kApiKey = "Zq8Vd41LmT0pXw7RcY2bN5kH9sJ3fA6e";
constexpr const char* kProvider = "Tavrel";
// Maps each country to its cache table. The same list configures the service and creates the
// emulator's tables, so the two cannot disagree.
const std::vector<std::pair<std::string, std::string>> kTables = {
    {"Sweden", "VehicleDatabase"},
    {"Denmark", "VehicleDatabaseDK"},
    {"Netherlands", "VehicleDatabaseNL"},
    {"Norway", "VehicleDatabaseNO"},
};

// Throws instead of expecting, so a missing answer file ends the test at once rather than passing
// empty text onward.
std::string fileText(const std::filesystem::path& path) {
    QFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error("cannot read " + path.string());
    }
    return file.readAll().toStdString();
}

std::string answerText(const char* name) {
    return fileText(kSource / "tests/cloud/lookup_answers" / name);
}

// The vehicle-data and open-data origins both point at the one loopback server, which tells them
// apart by path.
Json deploymentValues(const std::string& cacheEndpoint, const std::string& servicesOrigin) {
    Json tables = Json::object();
    for (const auto& [country, table] : kTables) {
        tables[country] = table;
    }
    return Json{{"registrationCacheRegion", "eu-north-1"},
                {"registrationCacheEndpoint", cacheEndpoint},
                {"registrationCacheTables", tables},
                {"vehicleDataOrigin", servicesOrigin},
                {"vehicleDataApiKey", kApiKey},
                {"vehicleDataAccountIdentifier", "marrowind"},
                {"vehicleDataProviderName", kProvider},
                {"rdwOpenDataOrigin", servicesOrigin}};
}

/// A signed-in account, the services' fake (the vehicle-data and open-data routes answer what
/// `routes` says), the shipped catalogue and, when the test asks, the table emulator.
struct LookupFixture {
    // Supplies the signed-in account and the identity fake, whose server also plays the services.
    // It also holds the logger read by logLines and the clock the scripted tests advance.
    DiagnosticQueueFixture account;
    std::map<std::string, localcloud::HttpReply> routes; ///< path with query → reply; others 404
    VehicleCatalogue catalogue{kSource / kVehicleCatalogueAsset};
    // Null until startTables succeeds; service() then points the cache at it.
    std::unique_ptr<TableEmulator> tables;

    LookupFixture() {
        // The map is read as each request arrives, so routes may be added or replaced after the
        // service is built. The handler holds this, so the fixture must stay where it was
        // constructed.
        account.identity.setOtherRoutes([this](const localcloud::HttpRequestSeen& request) {
            const auto found = routes.find(request.path);
            // Unknown paths get 404 with an empty object. A known route's reply is copied out, so
            // it answers every request to that path.
            return found == routes.end() ? localcloud::HttpReply::json(404, "{}") : found->second;
        });
    }

    /// Starts the emulator; false (and the test skips) when node is missing.
    bool startTables() {
        const auto runtime = EmulatorRuntime::find(kSource / "tools/emulators");
        if (!runtime) {
            return false;
        }
        tables = std::make_unique<TableEmulator>(*runtime);
        return true;
    }

    localcloud::LocalHttpsServer& services() { return account.identity.server(); }
    HttpClientFactory http() {
        return makeHttpClientFactory({.extraCaCertificatesPem = {services().certificatePem()}});
    }

    // Tests that pass their own HTTP factory, such as the scripted ones, keep it. The rest get one
    // that trusts the loopback certificate.
    std::unique_ptr<VehicleLookupService> service(VehicleLookupOptions options = {}) {
        if (!options.httpFactory) {
            options.httpFactory = http();
        }
        // Without the emulator, the cache is pointed at loopback port 9, which no test serves.
        const std::string cacheEndpoint = tables ? tables->origin() : "http://127.0.0.1:9";
        return std::make_unique<VehicleLookupService>(
            *account.account, catalogue,
            DeploymentSettings::fromJson(deploymentValues(cacheEndpoint, services().origin())), std::move(options));
    }

    /// A client of the emulator signed as the account, for setting tables up and reading them.
    std::unique_ptr<DynamoDbClient> tableClient() {
        // Uses the account's own credentials, so the emulator receives requests signed as the
        // service's are. .value() throws if the account has none.
        const AwsCredentials credentials = runSync(account.account->credentials()).credentials.value();
        return std::make_unique<DynamoDbClient>(makeHttpClientFactory()(),
                                                DynamoDbLocation::of("eu-north-1", tables->origin(), "test tables"),
                                                credentials);
    }

    void createTables() {
        const auto client = tableClient();
        for (const auto& [country, table] : kTables) {
            // Each table has the plate as its only, string-typed hash key, which is what stored()
            // queries by.
            runSync(client->call("CreateTable", parseJson(R"({
                "AttributeDefinitions": [{"AttributeName": "license_plate", "AttributeType": "S"}],
                "KeySchema": [{"AttributeName": "license_plate", "KeyType": "HASH"}],
                "ProvisionedThroughput": {"ReadCapacityUnits": 5, "WriteCapacityUnits": 5},
                "TableName": ")" + table + "\"}")));
        }
        // A name of its own: clang before 16 cannot capture a structured binding in a lambda.
        for (const auto& countryTable : kTables) {
            const std::string& table = countryTable.second;
            // Table creation completes in the background, so each table is polled until it reports
            // ACTIVE before any test writes to it.
            ASSERT_TRUE(waitUntil([&] {
                const Json description = runSync(client->call("DescribeTable", Json{{"TableName", table}}));
                return description["Table"]["TableStatus"] == "ACTIVE";
            })) << table;
        }
    }

    void store(const std::string& table, const Json& record) {
        // The record goes in as an attribute map, and stored() turns the item back into JSON.
        runSync(tableClient()->putItem(table, toAttributeMap(record)));
    }

    std::optional<Json> stored(const std::string& table, const std::string& plate) {
        const auto items = runSync(
            tableClient()->query(table, "license_plate = :lp", Json{{":lp", toAttributeValue(plate)}}, 1));
        // The query asks for at most one item; when none is found the result is nullopt.
        return items.empty() ? std::nullopt : std::optional(fromAttributeMap(items.front()));
    }

    void answerVehicleData(const std::string& region, const std::string& plate, localcloud::HttpReply reply) {
        // Route paths take the form /v3/app/<account>/license-plate/<region>/<plate>. The tests
        // use "s" for Sweden and "n" for Norway.
        routes["/v3/app/marrowind/license-plate/" + region + "/" + plate] = std::move(reply);
    }

    std::vector<std::string> logLines() const {
        const auto lines = account.logger.recentLines();
        return {lines.begin(), lines.end()};
    }
};

/// Tables keep no member order, so records read back compare by their members.
bool sameMembers(const Json& left, const Json& right) {
    // nlohmann::json keeps object members sorted by key, so reparsing into it makes equality
    // ignore the order the members arrived in.
    return nlohmann::json::parse(left.dump()) == nlohmann::json::parse(right.dump());
}

// A full cache record for "AB12345", the key that the typed "ab 12-345" normalises to.
Json cachedEx40() {
    return parseJson(R"({"brand": "Volvo", "series": "EX40", "model": "EX40 Single Motor", "generation": "",
        "car_name": "Volvo EX40", "engine_type": "Electric", "vin": "", "variant": "", "variant_label": "",
        "model_year": 2025, "manufacture_date": null, "latest_mileage": {"value": 1200, "unit": "km", "km": 1200},
        "attributes": {"drivetrain": "RWD", "Electric Range": {"value": 476.5, "unit": "km"}},
        "license_plate": "AB12345"})");
}

// Starts the emulator, or skips the test when no runtime is found under tools/emulators. Tables
// must still be created afterwards.
#define SKIP_WITHOUT_NODE(fixture)                                                                                     \
    if (!(fixture).startTables()) {                                                                                    \
        GTEST_SKIP() << "node is not installed, so the table emulator cannot run (scripts/install-deps.sh "            \
                        "installs nodejs)";                                                                            \
    }

} // namespace

TEST(VehicleLookupCache, aCachedPlateIsServedFromItsTableAndADanishMissNamesTheProxy) {
    LookupFixture f;
    SKIP_WITHOUT_NODE(f);
    f.createTables();
    f.store("VehicleDatabaseDK", cachedEx40());
    auto lookups = f.service();

    // The Danish table holds the normalised plate, so this lookup is a hit and no service is
    // asked.
    const Json hit = runSync(lookups->lookup("ab 12-345", "Denmark"));
    Json item = cachedEx40();
    item["lookup_country"] = "Denmark";
    // The expected result is the cached item plus the lookup country, run through the catalogue's
    // enrichment, which adds "catalogue_status".
    EXPECT_TRUE(sameMembers(hit, f.catalogue.enrichLookup(item))) << hit.dump(2);
    EXPECT_EQ(hit.value("catalogue_status", ""), "matched");
    EXPECT_THAT(f.logLines(), Contains(HasSubstr("[I] Vehicle found in DynamoDB cache {\"country\":\"Denmark\"}")));
    EXPECT_THAT(f.logLines(),
                Contains(HasSubstr(R"([I] Vehicle lookup completed {"brand":"Volvo","model":"EX40 Single Motor"})")));

    // A Danish miss has no fresh source, so it fails with a text naming the proxy and manual
    // selection.
    EXPECT_EQ(runSyncError(lookups->lookup("XY 99 999", "Denmark")),
              "Bad state: No cached vehicle found. Fresh Denmark lookup needs the company lookup proxy; use manual "
              "selection for this test.");
    EXPECT_THAT(f.logLines(), Contains(HasSubstr("[W] Vehicle lookup failed Bad state: No cached vehicle found.")));
    EXPECT_EQ(f.routes.size(), 0u);
}

TEST(VehicleLookupCache, aFreshAnswerIsWrittenBackAndTheNextLookupIsAHit) {
    LookupFixture f;
    SKIP_WITHOUT_NODE(f);
    f.createTables();
    f.answerVehicleData("s", "ABC123", localcloud::HttpReply::json(200, answerText("vehicle_data_ex30.json")));
    f.answerVehicleData("n", "EL12345", localcloud::HttpReply::json(200, answerText("vehicle_data_ex30.json")));
    auto lookups = f.service();
    // Requests already recorded, such as signing in, are counted first, so the difference shows
    // only the lookup's own.
    const std::size_t before = f.services().requests().size();

    Json fresh = runSync(lookups->lookup("abc 123", "Sweden"));
    EXPECT_EQ(fresh["lookup_country"], "Sweden");
    EXPECT_EQ(fresh["latest_mileage"]["km"], 120000);
    // Exactly one more request: the GET for the plate. Cache reads and writes go to the emulator,
    // not to this server.
    ASSERT_EQ(f.services().requests().size(), before + 1);
    const localcloud::HttpRequestSeen& request = f.services().requests().back();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, "/v3/app/marrowind/license-plate/s/ABC123");
    EXPECT_EQ(request.header("x-auth-identifier"), "marrowind");
    EXPECT_EQ(request.header("x-auth-key"), kApiKey);
    EXPECT_EQ(request.header("accept"), "application/json");
    EXPECT_EQ(request.header("accept-language"), "en");

    // The stored copy lacks the lookup country and every "catalogue_" member, which are added per
    // answer and not cached. The loop walks fresh and erases from the copy, so it never changes
    // what it iterates.
    Json cached = fresh;
    for (const auto& [key, value] : fresh.items()) {
        if (key == "lookup_country" || key.starts_with("catalogue_")) {
            cached.erase(key);
        }
    }
    const auto stored = f.stored("VehicleDatabase", "ABC123");
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(sameMembers(*stored, cached)) << stored->dump(2);
    EXPECT_THAT(f.logLines(), Contains(HasSubstr(R"([I] Fetching vehicle from Tavrel {"country":"Sweden"})")));
    EXPECT_THAT(f.logLines(),
                Contains(HasSubstr(R"([D] Tavrel response received {"country":"Sweden","status_code":200})")));
    EXPECT_THAT(f.logLines(), Contains(HasSubstr("[I] Fresh vehicle cached in DynamoDB")));

    // "ABC-123" normalises to the cached key, so the answer comes from the table and the request
    // count stays at one more.
    const Json again = runSync(lookups->lookup("ABC-123", "Sweden"));
    EXPECT_EQ(f.services().requests().size(), before + 1);
    EXPECT_TRUE(sameMembers(again, fresh)) << again.dump(2);

    // Norway uses region "n" and its own table, and nothing is written to the Swedish table.
    Json norwegian = runSync(lookups->lookup("el 12345", "Norway"));
    EXPECT_EQ(f.services().requests().back().path, "/v3/app/marrowind/license-plate/n/EL12345");
    EXPECT_EQ(norwegian["lookup_country"], "Norway");
    EXPECT_TRUE(f.stored("VehicleDatabaseNO", "EL12345").has_value());
    EXPECT_FALSE(f.stored("VehicleDatabase", "EL12345").has_value());
    EXPECT_THAT(f.logLines(), Each(Not(HasSubstr(kApiKey))));
}

// No tables are created, so both the read and the write fail with ResourceNotFoundException. The
// lookup still returns the fresh record and logs both failures as warnings.
TEST(VehicleLookupCache, aMissingTableFallsThroughToTheServiceAndTheFreshRecordStays) {
    LookupFixture f;
    SKIP_WITHOUT_NODE(f);
    f.answerVehicleData("s", "ABC123", localcloud::HttpReply::json(200, answerText("vehicle_data_ex30.json")));
    auto lookups = f.service();

    Json fresh = runSync(lookups->lookup("ABC123", "Sweden"));
    EXPECT_EQ(fresh["brand"], "Volvo");
    EXPECT_THAT(f.logLines(), Contains(AllOf(HasSubstr("[W] Vehicle cache could not be read; trying fresh lookup "
                                                       R"({"country":"Sweden","table":"VehicleDatabase"})"),
                                             HasSubstr("ResourceNotFoundException"))));
    EXPECT_THAT(f.logLines(), Contains(AllOf(HasSubstr("[W] Vehicle found; cache write failed"),
                                             HasSubstr("ResourceNotFoundException"))));
}

TEST(VehicleLookupCache, aSlowTableCountsAsAMissOnceTheLimitPasses) {
    LookupFixture f;
    SKIP_WITHOUT_NODE(f);
    f.createTables();
    Json stale = cachedEx40();
    stale["license_plate"] = "ABC123";
    f.store("VehicleDatabase", stale);
    f.answerVehicleData("s", "ABC123", localcloud::HttpReply::json(200, answerText("vehicle_data_ex30.json")));
    // Every table request is held far beyond the 200 ms cache limit. The stale EX40 record never
    // arrives and the fresh EX30 answer is used. Both the read and the write time out, and the log
    // shows the limit as 0:00:00.200000.
    f.tables->delayRequests(10min);
    auto lookups = f.service({.cacheTimeout = 200ms});

    Json fresh = runSync(lookups->lookup("ABC123", "Sweden"));
    EXPECT_EQ(fresh["series"], "EX30");
    EXPECT_THAT(f.logLines(), Contains(AllOf(HasSubstr("[W] Vehicle cache could not be read; trying fresh lookup"),
                                             HasSubstr("TimeoutException after 0:00:00.200000: Vehicle cache read"))));
    EXPECT_THAT(f.logLines(), Contains(AllOf(HasSubstr("[W] Vehicle found; cache write failed"),
                                             HasSubstr("TimeoutException after 0:00:00.200000: Vehicle cache write"))));
}

TEST(VehicleLookupCache, readsAndWritesAreAbandonedAfterTenSecondsAndTheirRequestsAborted) {
    LookupFixture f;
    // No emulator is used: scripted HTTP on the fixture's clock answers each GET with the vehicle
    // data and never answers any other request, so every table call hangs.
    ScriptedHttp http(f.account.clock);
    const std::string vehicleData = answerText("vehicle_data_ex30.json");
    http.setHandler([&](const HttpRequest& request) {
        return request.method == "GET" ? ScriptedHttp::Step::answer(200, vehicleData) : ScriptedHttp::Step::never();
    });
    auto lookups = f.service({.httpFactory = http.factory(), .clock = &f.account.clock});

    Deferred<Json> outcome;
    (void)kelvara::detail::settleFrom(lookups->lookup("ABC123", "Sweden"), outcome);
    ASSERT_TRUE(waitUntil([&] { return http.sent().size() == 1; }));
    // At 9999 ms nothing has moved. The next millisecond abandons the read: it closes request 0,
    // and the GET (1) and the PutItem (2) follow.
    f.account.clock.advance(9999ms);
    EXPECT_EQ(http.sent().size(), 1u);
    f.account.clock.advance(1ms);
    ASSERT_TRUE(waitUntil([&] { return http.sent().size() == 3; }));
    EXPECT_TRUE(http.sent()[0].closed);
    EXPECT_EQ(http.sent()[1].request.method, "GET");
    EXPECT_EQ(headerOf(http.sent()[0].request, "X-Amz-Target"), "DynamoDB_20120810.Query");
    EXPECT_EQ(headerOf(http.sent()[2].request, "X-Amz-Target"), "DynamoDB_20120810.PutItem");
    // Ten more seconds abandon the write as well. The lookup still ends with the fresh record, and
    // the PutItem request is closed.
    f.account.clock.advance(10s);
    ASSERT_TRUE(waitUntil([&] { return outcome.isSettled(); }));
    EXPECT_EQ(outcome.result().value("lookup_country", ""), "Sweden");
    EXPECT_TRUE(http.sent()[2].closed);
}

TEST(VehicleLookupService, vehicleDataFailuresKeepTheirWordsAndNothingIsCached) {
    LookupFixture f;
    SKIP_WITHOUT_NODE(f);
    f.createTables();
    struct Case {
        const char* name;
        localcloud::HttpReply reply;
        const char* error;
    };
    // A failing status names its number. An answer that is not an object, is unsuccessful, or has
    // a non-object result reads as not found. A missing engine type, or a missing series and
    // model, gives the identity text. Text that is not JSON gives a FormatException.
    const Case cases[] = {
        {"refused key", localcloud::HttpReply::json(401, R"({"message":"bad key"})"),
         "Bad state: Tavrel registration lookup HTTP 401."},
        {"not successful", localcloud::HttpReply::json(200, R"({"success":false,"result":{"brand":"Volvo"}})"),
         "Bad state: Registration not found."},
        {"result not an object", localcloud::HttpReply::json(200, R"({"success":true,"result":[]})"),
         "Bad state: Registration not found."},
        {"answer not an object", localcloud::HttpReply::json(200, R"([1])"), "Bad state: Registration not found."},
        {"no engine type",
         localcloud::HttpReply::json(
             200, R"({"success":true,"result":{"brand":"Volvo","series":"EX30","engine_type":null}})"),
         "Bad state: Registration lookup returned no usable vehicle identity."},
        {"no series or model",
         localcloud::HttpReply::json(200, R"({"success":true,"result":{"brand":"Volvo","engine_type":"Electric"}})"),
         "Bad state: Registration lookup returned no usable vehicle identity."},
        {"not JSON", localcloud::HttpReply::json(200, "<html>"), "FormatException: Invalid Tavrel answer"},
    };
    // One service serves every case. Routes are read per request, so each case only replaces the
    // plate's route.
    auto lookups = f.service();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f.answerVehicleData("s", "ABC123", c.reply);
        EXPECT_THAT(runSyncError(lookups->lookup("ABC123", "Sweden")), testing::StartsWith(c.error));
        EXPECT_FALSE(f.stored("VehicleDatabase", "ABC123").has_value());
    }
    EXPECT_THAT(f.logLines(), Each(Not(HasSubstr(kApiKey))));
}

TEST(VehicleLookupService, aDutchPlateIsReadFromTheOpenDataAndNotCached) {
    LookupFixture f;
    SKIP_WITHOUT_NODE(f);
    f.createTables();
    auto lookups = f.service();
    // The route keys include the query string, and both the vehicle resource and the fuel resource
    // must be answered for one lookup.
    f.routes["/resource/m9d7-ebf2.json?kenteken=XC40PH"] = localcloud::HttpReply::json(
        200, answerText("rdw_vehicle_rows.json"));
    f.routes["/resource/8ys7-d773.json?kenteken=XC40PH"] = localcloud::HttpReply::json(
        200, answerText("rdw_fuel_rows.json"));

    Json record = runSync(lookups->lookup("xc-40-ph", "Netherlands"));
    EXPECT_EQ(record["series"], "XC40");
    EXPECT_EQ(record["engine_type"], "Plug-in Hybrid");
    EXPECT_EQ(record["lookup_country"], "Netherlands");
    EXPECT_EQ(record["catalogue_confirmation_required"], true);
    EXPECT_EQ(f.services().requests().back().header("accept"), "application/json");
    // Open-data records are not written to the Dutch cache table.
    EXPECT_FALSE(f.stored("VehicleDatabaseNL", "XC40PH").has_value());

    // No vehicle rows means not found, and a failing status is reported with its number.
    f.routes["/resource/m9d7-ebf2.json?kenteken=NONE12"] = localcloud::HttpReply::json(200, "[]");
    EXPECT_EQ(runSyncError(lookups->lookup("NONE12", "Netherlands")), "Bad state: Registration not found.");
    f.routes["/resource/m9d7-ebf2.json?kenteken=DOWN12"] = localcloud::HttpReply::json(503, "{}");
    EXPECT_EQ(runSyncError(lookups->lookup("DOWN12", "Netherlands")), "Bad state: RDW lookup HTTP 503.");
}

TEST(VehicleLookupService, refusesBeforeAnyRequestWithoutSignInAPlateOrAMarket) {
    LookupFixture f;
    // No emulator is used, because each refusal comes before any table or service request: first
    // the market, then the plate, then sign-in.
    auto lookups = f.service();
    EXPECT_EQ(runSyncError(lookups->lookup("AB1", "Germany")),
              "Bad state: Registration lookup is unavailable for this market. Use manual selection.");
    EXPECT_EQ(runSyncError(lookups->lookup("A", "Sweden")), "Invalid argument(s): Enter a valid registration number.");
    runSync(f.account.account->signOut());
    // Counted after sign-out, so that sign-out's own requests are left out of the comparison.
    const std::size_t before = f.services().requests().size();
    EXPECT_EQ(runSyncError(lookups->lookup("ABC123", "Sweden")), "Bad state: Please sign in first.");
    EXPECT_EQ(f.services().requests().size(), before);
    // Both Sweden lookups were refused, so the started line is written before a refusal.
    EXPECT_THAT(f.logLines(), Contains(HasSubstr(R"([I] Vehicle lookup started {"country":"Sweden"})")));
}

TEST(VehicleLookupService, aServiceDestroyedWhileAnAnswerIsOnItsWayEndsTheLookupCancelled) {
    // The service goes with the window that signs out; the late answer must find nothing of it.
    struct Case {
        const char* name;
        std::size_t lateRequest; ///< the request whose answer arrives after the service is gone
    };
    // Index 0 is the cache read, 1 the vehicle-data GET and 2 the cache write. The request at the
    // chosen index is answered a second late, and the others at once.
    const Case cases[] = {{"cache read", 0}, {"vehicle data", 1}, {"cache write", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LookupFixture f;
        ScriptedHttp http(f.account.clock);
        const std::string vehicleData = answerText("vehicle_data_ex30.json");
        http.setHandler([&](const HttpRequest& request) {
            // Table queries answer with no items, so the read is a miss and the lookup goes on to
            // the GET and the write.
            const std::string body = request.method == "GET"                                ? vehicleData
                                     : headerOf(request, "X-Amz-Target").ends_with("Query") ? R"({"Items":[]})"
                                                                                            : "{}";
            return ScriptedHttp::Step::answer(200, body, http.sent().size() == c.lateRequest ? 1s : 0ms);
        });
        auto lookups = f.service({.httpFactory = http.factory(), .clock = &f.account.clock});

        Deferred<Json> outcome;
        (void)kelvara::detail::settleFrom(lookups->lookup("ABC123", "Sweden"), outcome);
        ASSERT_TRUE(waitUntil([&] { return http.sent().size() == c.lateRequest + 1; }));
        // The service is destroyed while the late answer is pending, and advancing the clock then
        // delivers that answer.
        lookups.reset();
        f.account.clock.advance(1s);
        ASSERT_TRUE(waitUntil([&] { return outcome.isSettled(); }));
        // The lookup must end with the service's closed text, send no further request and log no
        // failure.
        EXPECT_EQ(runSyncError(awaitDeferred(outcome)), std::string("Bad state: ") + VehicleLookupService::kClosed);
        EXPECT_EQ(http.sent().size(), c.lateRequest + 1);
        EXPECT_THAT(f.logLines(), Each(Not(HasSubstr("Vehicle lookup failed"))));
    }
}
