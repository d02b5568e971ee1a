#include "cloud/mercedes_company_credentials.h"

#include "core/deployment_settings.h"
#include "core/hex.h"
#include "platform/crypto.h"
#include "cloud/fake_company_service.h"
#include "localcloud/local_https_server.h"
#include "platform/loopback_server_certificate.h"
#include "kit/manual_clock.h"
#include "kit/run_sync.h"
#include "platform/scripted_http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <map>

using namespace kelvara;
using namespace std::chrono_literals;
using kelvara::localcloud::HttpReply;
using kelvara::localcloud::LocalHttpsServer;
using kelvara::test::loopbackServerCertificate;
using kelvara::test::ManualClock;
using kelvara::test::runSync;
using kelvara::test::runSyncError;
using kelvara::test::ScriptedHttp;
using testing::ElementsAre;
using testing::HasSubstr;
using Step = ScriptedHttp::Step;

namespace {

const std::string kVin = "W1K2938671F000123";
const std::string kJob = test::FakeCompanyService::kJob;
const std::string kServer = test::FakeCompanyService::kServer;
const std::string kLease = test::FakeCompanyService::kLease;
const QByteArray kF100 = *parseHexBytes("62F10000A01307");
const QByteArray kBackend = *parseHexBytes("00112233445566778899AABBCCDDEEFF00112233");
const QByteArray kSerial = *parseHexBytes("0ABCDE");
const QByteArray kChallenge = *parseHexBytes("AABB");

std::string jobReply(const std::string& state, Json extra = Json::object()) {
    return test::FakeCompanyService::jobReply(kVin, state, std::move(extra));
}

QCoro::Task<std::string> tokenAfter(std::string token, bool fails) {
    if (fails) {
        throw StateError("signed out");
    }
    co_return token;
}

/// One client against the fake service, with everything its callbacks reported.
struct Company : test::FakeCompanyService {
    std::vector<std::string> progress;
    std::vector<Json> events;
    std::vector<std::string> leaseLost;
    std::string token = "aaa.bbb.ccc";
    bool tokenFails = false;
    std::unique_ptr<MercedesCompanyCredentials> client;

    Company() : FakeCompanyService({.vin = kVin}) {}
    ~Company() {
        client.reset();
        test::spinEventLoop();
    }

    MercedesCompanyCredentials& make(MercedesCompanyOptions options = {}) {
        options.origin = "https://auth.example.com";
        options.httpClientFactory = http.factory();
        options.clock = &clock;
        MercedesCompanyContext context(
            kVin, "BMS50", "test_0001", kF100, [this](const std::string& text) { progress.push_back(text); },
            [this](const Json& event) { events.push_back(event); },
            [this](const MercedesCompanyException& e) { leaseLost.push_back(e.what()); });
        client = std::make_unique<MercedesCompanyCredentials>(
            std::move(context), [this] { return tokenAfter(token, tokenFails); }, options);
        return *client;
    }

    std::vector<std::string> eventStates() const {
        std::vector<std::string> result;
        for (const auto& event : events) {
            result.push_back(event["state"].get<std::string>());
        }
        return result;
    }

    Json sentBody(std::size_t index) const { return Json::parse(http.sent().at(index).request.body->toStdString()); }

    MercedesCompanyOptions quietHeartbeat() const {
        MercedesCompanyOptions options;
        options.heartbeatInterval = 1000s;
        return options;
    }
};

/// Runs `task` while the manual clock stands still; fails the test when it is still waiting.
template <typename T>
std::string errorOf(QCoro::Task<T> task) {
    return runSyncError(std::move(task));
}

} // namespace

TEST(MercedesCompanyCredentials, refusesAnOriginThatIsMissingOrNotHttps) {
    const MercedesCompanyContext context(kVin, "BMS50", "test_0001", kF100);
    const IdTokenSource source = [] { return tokenAfter("a.b.c", false); };
    EXPECT_THROW(MercedesCompanyCredentials(context, source, {.origin = "http://auth.example.com"}), HttpClientError);
    EXPECT_THROW(MercedesCompanyCredentials(context, source, {.origin = "https://auth.example.com/v1"}),
                 HttpClientError);
    try {
        MercedesCompanyCredentials(context, source, {});
        FAIL();
    } catch (const StateError& e) {
        EXPECT_THAT(e.what(), HasSubstr("companyAuthorizationOrigin"));
    }
    const auto settings = DeploymentSettings::fromJson({{"companyAuthorizationOrigin", "https://auth.example.com"}});
    EXPECT_EQ(MercedesCompanyOptions::originFrom(settings), "https://auth.example.com");
    EXPECT_THAT([&] { (void)MercedesCompanyOptions::originFrom(DeploymentSettings::fromJson(Json::object())); },
                testing::ThrowsMessage<StateError>(HasSubstr("\"companyAuthorizationOrigin\" is not set")));
}

TEST(MercedesCompanyCredentials, runsAWholeAuthorizationWithExactRequests) {
    Company company;
    company.queued["POST /v1/jobs"] = {Step::answer(200, jobReply("queued", {{"queue_position", 3}}))};
    auto& client = company.make();
    auto reserving = client.reserve();
    EXPECT_THAT(company.progress,
                ElementsAre("Checking Mercedes authorization", "Waiting for Mercedes authorization (position 3)"));
    company.clock.advance(2s);
    runSync(std::move(reserving));

    const auto certificate = runSync(client.diagnosticCertificate(kBackend, "BMS50", kVin));
    EXPECT_EQ(certificate.role, 3);
    EXPECT_EQ(certificate.serial, kSerial);
    EXPECT_EQ(certificate.certificate, QByteArray("CERT"));
    EXPECT_EQ(runSync(client.proofOfOwnership(kBackend, kChallenge, kSerial)), QByteArray("PROOF"));
    runSync(client.finish(true));

    EXPECT_THAT(company.routes(), ElementsAre("POST /v1/enroll", "GET /v1/status", "POST /v1/jobs",
                                              "GET /v1/jobs/" + kJob, "POST /v1/jobs/" + kJob + "/certificate",
                                              "POST /v1/jobs/" + kJob + "/proof", "POST /v1/jobs/" + kJob + "/finish"));
    for (const auto& sent : company.http.sent()) {
        SCOPED_TRACE(sent.request.url);
        HttpHeaders expected = {{"Accept", "application/json"}, {"Authorization", "Bearer aaa.bbb.ccc"}};
        if (sent.request.body) {
            expected.emplace_back("Content-Type", "application/json");
        }
        EXPECT_EQ(sent.request.headers, expected);
        EXPECT_EQ(sent.request.maxResponseBytes, 131'072);
    }
    EXPECT_EQ(company.sentBody(0), Json::object());
    const auto job = company.sentBody(2);
    EXPECT_EQ(job["vin"], kVin);
    EXPECT_EQ(job["diagnostic_reference"], "test_0001");
    EXPECT_EQ(job["request_id"].get<std::string>().size(), 32u);
    const auto certificateBody = company.sentBody(4);
    EXPECT_EQ(certificateBody.dump(), Json({{"lease_token", kLease},
                                            {"operation_id", certificateBody["operation_id"]},
                                            {"connection_id", certificateBody["connection_id"]},
                                            {"family", "BMS50"},
                                            {"f100", "62f10000a01307"},
                                            {"backend_id", kBackend.toBase64().toStdString()}})
                                          .dump());
    const auto proofBody = company.sentBody(5);
    EXPECT_EQ(proofBody["connection_id"], certificateBody["connection_id"]);
    EXPECT_NE(proofBody["operation_id"], certificateBody["operation_id"]);
    EXPECT_EQ(proofBody["challenge"], "qrs=");
    EXPECT_EQ(company.sentBody(6).dump(), Json({{"lease_token", kLease}}).dump());

    EXPECT_THAT(company.eventStates(),
                ElementsAre("queued", "active", "certificateSelected", "proofReceived", "completed"));
    EXPECT_EQ(company.events[0].dump(), Json({{"provider", "company_https"},
                                              {"state", "queued"},
                                              {"job_id", kJob},
                                              {"server_instance", kServer},
                                              {"queue_position", 3}})
                                            .dump());
    EXPECT_EQ(company.events[2]["role"], 3);
    EXPECT_EQ(company.progress.back(), "Preparing secure Mercedes authorization");
    EXPECT_EQ(runSyncError(client.reserve()), "MercedesCompanyException(companyJobCancelled)");
}

TEST(MercedesCompanyCredentials, aSecondReserveIsAStateError) {
    Company company;
    auto& client = company.make();
    runSync(client.reserve());
    EXPECT_EQ(errorOf(client.reserve()), "Bad state: Company admission already started.");

    // Also after a first reserve that failed before its job was requested.
    Company refused;
    refused.queued["POST /v1/enroll"] = {Step::answer(403, R"({"error":"accountNotApproved"})")};
    auto& other = refused.make();
    EXPECT_EQ(errorOf(other.reserve()), "MercedesCompanyException(accountNotApproved)");
    EXPECT_EQ(errorOf(other.reserve()), "Bad state: Company admission already started.");
    EXPECT_EQ(refused.routes().size(), 1u);
}

TEST(MercedesCompanyCredentials, leaseBounds) {
    struct Case {
        int seconds;
        std::optional<std::chrono::seconds> usable;
    };
    const Case cases[] = {{2, std::nullopt}, {3, 1s}, {120, 118s}, {121, std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        Company company;
        company.queued["POST /v1/jobs"] = {
            Step::answer(200, jobReply("active", {{"lease_remaining_seconds", c.seconds}}))};
        auto& client = company.make(company.quietHeartbeat());
        if (!c.usable) {
            EXPECT_EQ(errorOf(client.reserve()), "MercedesCompanyException(invalidCompanyResponse)");
            continue;
        }
        runSync(client.reserve());
        company.clock.advance(*c.usable - 1ms);
        EXPECT_NO_THROW(client.check());
        EXPECT_TRUE(company.leaseLost.empty());
        company.clock.advance(1ms);
        EXPECT_THAT(company.leaseLost, ElementsAre("MercedesCompanyException(companyLeaseLostReconnectRequired)"));
        EXPECT_THROW(client.check(), MercedesCompanyException);
        EXPECT_EQ(company.eventStates().back(), "leaseLost");
    }
}

TEST(MercedesCompanyCredentials, eitherClockEndsTheLease) {
    for (const bool wallClockAhead : {true, false}) {
        SCOPED_TRACE(wallClockAhead ? "wall clock ahead" : "monotonic clock ahead");
        Company company;
        auto& client = company.make(company.quietHeartbeat());
        runSync(client.reserve()); // a lease of 60 s, 58 s usable
        if (wallClockAhead) {
            company.clock.setUtcOffset(58s);
        } else {
            company.clock.setUtcOffset(-58s);
            company.clock.advance(58s);
        }
        try {
            client.check();
            ADD_FAILURE() << "the lease survived";
        } catch (const MercedesCompanyException& e) {
            EXPECT_EQ(e.code(), "companyLeaseLostReconnectRequired");
        }
        EXPECT_EQ(company.leaseLost.size(), 1u);
        EXPECT_EQ(errorOf(client.diagnosticCertificate(kBackend, "BMS50", kVin)),
                  "MercedesCompanyException(companyLeaseLostReconnectRequired)");
    }
}

TEST(MercedesCompanyCredentials, jobRepliesMustKeepTheirBinding) {
    struct Case {
        const char* name;
        std::string reply;
        const char* error;
    };
    const Case cases[] = {
        {"other job",
         Json{{"job_id", std::string(32, 'a')}, {"server_instance", kServer}, {"vin", kVin}, {"state", "queued"}}
             .dump(),
         "companyServiceRestarted"},
        {"other instance",
         Json{{"job_id", kJob}, {"server_instance", std::string(32, 'b')}, {"vin", kVin}, {"state", "queued"}}.dump(),
         "companyServiceRestarted"},
        {"other vehicle", jobReply("queued", {{"vin", "W1K2938671F000124"}}), "vehicleBindingChanged"},
        {"ended", jobReply("expired"), "companyLeaseLostReconnectRequired"},
        {"short lease token", jobReply("active", {{"lease_token", std::string(31, 'a')}}), "invalidCompanyResponse"},
        {"lease as text", jobReply("active", {{"lease_remaining_seconds", "60"}}), "invalidCompanyResponse"},
        {"lease as double", jobReply("active", {{"lease_remaining_seconds", 60.0}}), "invalidCompanyResponse"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Company company;
        company.queued["POST /v1/jobs"] = {Step::answer(200, jobReply("queued"))};
        company.queued["GET /v1/jobs/" + kJob] = {Step::answer(200, c.reply)};
        auto& client = company.make();
        auto reserving = client.reserve();
        company.clock.advance(2s);
        EXPECT_EQ(errorOf(std::move(reserving)), std::string("MercedesCompanyException(") + c.error + ")");
    }
    Company company;
    company.queued["POST /v1/jobs"] = {Step::answer(200, jobReply("queued", {{"job_id", "ABC"}}))};
    EXPECT_EQ(errorOf(company.make().reserve()), "MercedesCompanyException(invalidCompanyResponse)");
}

TEST(MercedesCompanyCredentials, queuePositionsAndTheQueueLimit) {
    Company company;
    company.queued["POST /v1/jobs"] = {Step::answer(200, jobReply("queued", {{"queue_position", 65}}))};
    company.queued["GET /v1/jobs/" + kJob] = {Step::answer(200, jobReply("queued", {{"queue_position", 0}})),
                                              Step::answer(200, jobReply("queued", {{"queue_position", "2"}})),
                                              Step::answer(200, jobReply("queued", {{"queue_position", 64}}))};
    company.defaults["GET /v1/jobs/" + kJob] = Step::answer(200, jobReply("queued", {{"queue_position", 1}}));
    MercedesCompanyOptions options;
    options.queueWaitLimit = 10s;
    auto& client = company.make(options);
    auto reserving = client.reserve();
    for (int i = 0; i < 5; ++i) {
        company.clock.advance(2s);
    }
    EXPECT_EQ(errorOf(std::move(reserving)), "MercedesCompanyException(companyQueueWaitExpired)");
    EXPECT_THAT(company.progress,
                ElementsAre("Checking Mercedes authorization", "Waiting for Mercedes authorization",
                            "Waiting for Mercedes authorization", "Waiting for Mercedes authorization",
                            "Waiting for Mercedes authorization (position 64)",
                            "Waiting for Mercedes authorization (position 1)"));
    std::vector<Json> positions;
    for (const auto& event : company.events) {
        positions.push_back(event.contains("queue_position") ? event["queue_position"] : Json());
    }
    EXPECT_EQ(Json(positions).dump(), "[65,0,null,64,1,1]");
    EXPECT_EQ(company.routes().size(), 8u); // enroll, status, create, five polls
}

TEST(MercedesCompanyCredentials, cancelEndsAQueueWaitAtOnce) {
    Company company;
    company.defaults["POST /v1/jobs"] = Step::answer(200, jobReply("queued"));
    auto& client = company.make();
    auto reserving = client.reserve();
    client.cancel();
    EXPECT_EQ(errorOf(std::move(reserving)), "MercedesCompanyException(companyJobCancelled)");
    EXPECT_EQ(company.routes().size(), 3u);
}

TEST(MercedesCompanyCredentials, identityTokenIsCheckedBeforeAnyRequest) {
    struct Case {
        const char* name;
        std::string token;
        bool fails;
        bool sent;
    };
    const Case cases[] = {
        {"16,384 characters", std::string(16'380, 'a') + ".b.c", false, true},
        {"16,385 characters", std::string(16'381, 'a') + ".b.c", false, false},
        {"two parts", "aaa.bbb", false, false},
        {"four parts", "a.b.c.d", false, false},
        {"empty part", "a..c", false, false},
        {"padding", "a.b.c=", false, false},
        {"source fails", "a.b.c", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Company company;
        company.token = c.token;
        company.tokenFails = c.fails;
        const auto error = errorOf(company.make(company.quietHeartbeat()).reserve());
        if (c.sent) {
            EXPECT_EQ(error, "<no error>");
        } else {
            EXPECT_EQ(error, "MercedesCompanyException(signInRequired)");
            EXPECT_TRUE(company.http.sent().empty());
        }
    }
}

TEST(MercedesCompanyCredentials, jobCreationIsRepeatedOnceWithinItsWindow) {
    {
        SCOPED_TRACE("connection fails after 1 s: the repeat gets the full 4 s");
        Company company;
        company.queued["POST /v1/jobs"] = {Step::fail(SocketError("Connection closed."), 1000ms), Step::never()};
        auto reserving = company.make().reserve();
        company.clock.advance(1s);
        ASSERT_EQ(company.routes().size(), 4u);
        company.clock.advance(3999ms);
        EXPECT_FALSE(company.http.sent()[3].closed);
        company.clock.advance(1ms);
        EXPECT_EQ(errorOf(std::move(reserving)), "MercedesCompanyException(companyResponseUnavailable)");
        EXPECT_EQ(company.http.sent()[3].at - company.http.sent()[2].at, 1s);
        EXPECT_EQ(*company.http.sent()[3].closedAt - company.http.sent()[3].at, 4s);
    }
    {
        SCOPED_TRACE("first times out after 4 s: it is aborted, then repeated with the 4 s left");
        Company company;
        company.queued["POST /v1/jobs"] = {Step::never(), Step::never()};
        auto reserving = company.make().reserve();
        company.clock.advance(4s);
        ASSERT_EQ(company.routes().size(), 4u);
        const auto& first = company.http.sent()[2];
        const auto& second = company.http.sent()[3];
        EXPECT_TRUE(first.closed);
        EXPECT_LE(*first.closedAt, second.at); // never two identical POSTs in flight
        EXPECT_EQ(company.sentBody(2), company.sentBody(3));
        company.clock.advance(4s);
        EXPECT_EQ(errorOf(std::move(reserving)), "MercedesCompanyException(companyResponseUnavailable)");
        EXPECT_EQ(company.routes().size(), 4u);
    }
    {
        SCOPED_TRACE("a refusal is not repeated");
        Company company;
        company.queued["POST /v1/jobs"] = {Step::answer(429, R"({"error":"vehicleQueueFull"})")};
        EXPECT_EQ(errorOf(company.make().reserve()), "MercedesCompanyException(vehicleQueueFull)");
        EXPECT_EQ(company.routes().size(), 3u);
    }
    {
        SCOPED_TRACE("a repeat that answers succeeds");
        Company company;
        company.queued["POST /v1/jobs"] = {Step::fail(HttpClientError("x"))};
        runSync(company.make(company.quietHeartbeat()).reserve());
        EXPECT_EQ(company.routes().size(), 4u);
    }
}

TEST(MercedesCompanyCredentials, heartbeatsKeepTheLeaseAndALostLeaseAbortsRequests) {
    Company company;
    auto& client = company.make();
    runSync(client.reserve());
    company.clock.advance(15s);
    ASSERT_EQ(company.routes().back(), "POST /v1/jobs/" + kJob + "/heartbeat");
    EXPECT_EQ(company.sentBody(company.routes().size() - 1).dump(), Json({{"lease_token", kLease}}).dump());
    company.clock.advance(57s); // beyond the first lease: the heartbeats renewed it
    EXPECT_NO_THROW(client.check());

    // A certificate request that hangs while the next heartbeat, 3 s later, finds the job no longer active.
    company.queued["POST /v1/jobs/" + kJob + "/certificate"] = {Step::never()};
    company.queued["POST /v1/jobs/" + kJob + "/heartbeat"] = {Step::answer(200, jobReply("queued"))};
    auto certificate = client.diagnosticCertificate(kBackend, "BMS50", kVin);
    const auto certificateIndex = company.routes().size() - 1;
    company.clock.advance(3s);
    EXPECT_EQ(errorOf(std::move(certificate)), "MercedesCompanyException(companyLeaseLostReconnectRequired)");
    EXPECT_TRUE(company.http.sent()[certificateIndex].closed);
    EXPECT_EQ(company.leaseLost.size(), 1u);
    EXPECT_EQ(company.eventStates().back(), "leaseLost");
}

TEST(MercedesCompanyCredentials, aFailedHeartbeatLosesTheLease) {
    Company company;
    company.queued["POST /v1/jobs/" + kJob + "/heartbeat"] = {Step::never()};
    auto& client = company.make();
    runSync(client.reserve());
    company.clock.advance(15s);
    EXPECT_TRUE(company.leaseLost.empty());
    company.clock.advance(4s);
    EXPECT_EQ(company.leaseLost.size(), 1u);
    EXPECT_TRUE(company.http.sent().back().closed);
}

TEST(MercedesCompanyCredentials, certificateAndProofStayBoundToOneVehicleAndChallenge) {
    Company company;
    auto& client = company.make(company.quietHeartbeat());
    EXPECT_EQ(errorOf(client.diagnosticCertificate(kBackend, "BMS50", kVin)),
              "MercedesCompanyException(vehicleBindingChanged)");
    runSync(client.reserve());
    const auto before = company.routes().size();
    struct Case {
        const char* name;
        QByteArray backend;
        std::string family;
        std::string vin;
    };
    const Case refused[] = {
        {"other VIN", kBackend, "BMS50", "W1K2938671F000124"},
        {"other family", kBackend, "BMS40", kVin},
        {"backend id of 19", kBackend.left(19), "BMS50", kVin},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorOf(client.diagnosticCertificate(c.backend, c.family, c.vin)),
                  "MercedesCompanyException(vehicleBindingChanged)");
    }
    EXPECT_EQ(errorOf(client.proofOfOwnership(kBackend, kChallenge, kSerial)),
              "MercedesCompanyException(vehicleBindingChanged)");
    EXPECT_EQ(company.routes().size(), before);

    runSync(client.diagnosticCertificate(kBackend, "BMS50", kVin));
    auto otherBackend = kBackend;
    otherBackend[0] = 0x7F;
    EXPECT_EQ(errorOf(client.diagnosticCertificate(otherBackend, "BMS50", kVin)),
              "MercedesCompanyException(vehicleBindingChanged)");
    EXPECT_EQ(errorOf(client.proofOfOwnership(otherBackend, kChallenge, kSerial)),
              "MercedesCompanyException(vehicleBindingChanged)");
    EXPECT_EQ(errorOf(client.proofOfOwnership(kBackend, kChallenge, *parseHexBytes("0ABCDF"))),
              "MercedesCompanyException(vehicleBindingChanged)");
    EXPECT_EQ(errorOf(client.proofOfOwnership(kBackend, QByteArray(), kSerial)),
              "MercedesCompanyException(vehicleBindingChanged)");

    const auto proofs = [&] {
        const auto routes = company.routes();
        return std::count(routes.begin(), routes.end(), "POST /v1/jobs/" + kJob + "/proof");
    };
    runSync(client.proofOfOwnership(kBackend, kChallenge, kSerial));
    runSync(client.proofOfOwnership(kBackend, kChallenge, kSerial));
    EXPECT_EQ(proofs(), 2);
    EXPECT_EQ(errorOf(client.proofOfOwnership(kBackend, *parseHexBytes("AABC"), kSerial)),
              "MercedesCompanyException(freshVehicleConnectionRequired)");
    EXPECT_EQ(proofs(), 2);
}

TEST(MercedesCompanyCredentials, credentialAnswersAreChecked) {
    struct Case {
        const char* name;
        Json reply;
    };
    const auto serial = kSerial.toBase64().toStdString();
    const Case cases[] = {
        {"role 0", {{"role", 0}, {"serial", serial}, {"certificate", "Q0VSVA=="}}},
        {"role 128", {{"role", 128}, {"serial", serial}, {"certificate", "Q0VSVA=="}}},
        {"role as text", {{"role", "3"}, {"serial", serial}, {"certificate", "Q0VSVA=="}}},
        {"serial of 17",
         {{"role", 3}, {"serial", QByteArray(17, 'a').toBase64().toStdString()}, {"certificate", "Q0VSVA=="}}},
        {"empty certificate", {{"role", 3}, {"serial", serial}, {"certificate", ""}}},
        {"certificate not Base64", {{"role", 3}, {"serial", serial}, {"certificate", "Q0V*SVA="}}},
        {"certificate missing", {{"role", 3}, {"serial", serial}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Company company;
        company.queued["POST /v1/jobs/" + kJob + "/certificate"] = {Step::answer(200, c.reply.dump())};
        auto& client = company.make(company.quietHeartbeat());
        runSync(client.reserve());
        EXPECT_EQ(errorOf(client.diagnosticCertificate(kBackend, "BMS50", kVin)),
                  "MercedesCompanyException(invalidCompanyResponse)");
    }
}

TEST(MercedesCompanyCredentials, finishIsMemoisedAndReleasesUnlessTheTestSucceeded) {
    {
        SCOPED_TRACE("success after cancel releases");
        Company company;
        auto& client = company.make();
        runSync(client.reserve());
        client.cancel();
        runSync(client.finish(true));
        runSync(client.finish(true));
        EXPECT_EQ(company.routes().back(), "DELETE /v1/jobs/" + kJob);
        EXPECT_FALSE(company.http.sent().back().request.body.has_value());
        EXPECT_EQ(company.routes().size(), 4u);
        EXPECT_EQ(company.eventStates().back(), "releaseRequested");
    }
    {
        SCOPED_TRACE("release that fails is reported, finish does not fail");
        Company company;
        company.queued["DELETE /v1/jobs/" + kJob] = {Step::fail(SocketError("down"))};
        auto& client = company.make();
        runSync(client.reserve());
        runSync(client.finish(false));
        EXPECT_EQ(company.eventStates().back(), "releaseUnconfirmedLeaseWillExpire");
        EXPECT_EQ(errorOf(client.diagnosticCertificate(kBackend, "BMS50", kVin)),
                  "MercedesCompanyException(companyJobCancelled)");
    }
    {
        SCOPED_TRACE("close releases without waiting");
        Company company;
        auto& client = company.make();
        runSync(client.reserve());
        client.close();
        test::spinEventLoop();
        EXPECT_EQ(company.routes().back(), "DELETE /v1/jobs/" + kJob);
        runSync(client.finish(true));
        EXPECT_EQ(company.routes().size(), 4u);
    }
    {
        SCOPED_TRACE("success without a lease releases");
        Company company;
        company.defaults["POST /v1/jobs"] = Step::answer(200, jobReply("queued"));
        auto& client = company.make();
        auto reserving = client.reserve();
        runSync(client.finish(true));
        EXPECT_EQ(company.routes().back(), "DELETE /v1/jobs/" + kJob);
        EXPECT_EQ(errorOf(std::move(reserving)), "MercedesCompanyException(companyJobCancelled)");
    }
    {
        SCOPED_TRACE("nothing reserved: nothing to finish");
        Company company;
        runSync(company.make().finish(true));
        EXPECT_TRUE(company.routes().empty());
        EXPECT_TRUE(company.events.empty());
    }
}

TEST(MercedesCompanyCredentials, finishRepeatsAnUnansweredCreationToReleaseItsJob) {
    Company company;
    company.queued["POST /v1/jobs"] = {Step::never(), Step::never()};
    auto& client = company.make();
    auto reserving = client.reserve();
    company.clock.advance(4s);
    client.cancel();
    EXPECT_EQ(errorOf(std::move(reserving)), "MercedesCompanyException(companyJobCancelled)");
    auto finishing = client.finish(true);
    runSync(std::move(finishing));
    EXPECT_THAT(company.routes(), ElementsAre("POST /v1/enroll", "GET /v1/status", "POST /v1/jobs", "POST /v1/jobs",
                                              "POST /v1/jobs", "DELETE /v1/jobs/" + kJob));
    EXPECT_EQ(company.sentBody(4), company.sentBody(2));
    EXPECT_EQ(company.eventStates().back(), "releaseRequested");
    EXPECT_EQ(company.events.back()["job_id"], kJob);
}

// Over real HTTPS on loopback: a connection that drops after the service read a POST never
// brings the same POST to the service again.
TEST(MercedesCompanyCredentials, aPostWhoseConnectionDropsIsNotSentAgain) {
    ManualClock clock;
    localcloud::LocalHttpsServer server{loopbackServerCertificate()};
    server.setHandler([](const localcloud::HttpRequestSeen&) { return localcloud::HttpReply::drop(); });
    MercedesCompanyOptions options{
        .origin = server.origin(),
        .httpClientFactory = makeHttpClientFactory({.extraCaCertificatesPem = {server.certificatePem()}}),
        .clock = &clock};
    {
        MercedesCompanyCredentials client(
            MercedesCompanyContext(kVin, "BMS50", "test_0001", kF100), [] { return tokenAfter("h.p.s", false); },
            options);
        EXPECT_EQ(runSyncError(client.reserve(), 5s), "MercedesCompanyException(companyResponseUnavailable)");
    }
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].method, "POST");
    EXPECT_EQ(server.requests()[0].path, "/v1/enroll");
    test::spinEventLoop();
}

// Over real HTTPS on loopback: the size limit of answers and how refusals are read.
TEST(MercedesCompanyCredentials, answersOverHttps) {
    const auto padded = [](std::size_t total) {
        const std::string head = R"({"approved":true,"pad":")";
        return head + std::string(total - head.size() - 2, 'x') + "\"}";
    };
    struct Case {
        const char* name;
        localcloud::HttpReply reply;
        std::string outcome; ///< the failure code of reserve; empty when the first answer was accepted
    };
    const Case cases[] = {
        {"131,072 bytes", localcloud::HttpReply::json(200, padded(131'072)), ""},
        {"131,073 bytes", localcloud::HttpReply::json(200, padded(131'073)), "invalidCompanyResponse"},
        {"131,073 bytes streamed",
         {.body = QByteArray::fromStdString(padded(131'073)), .announceLength = false},
         "invalidCompanyResponse"},
        {"refusal with code", localcloud::HttpReply::json(403, R"({"error":"accountNotApproved"})"),
         "accountNotApproved"},
        {"code of 80", localcloud::HttpReply::json(403, R"({"error":"a)" + std::string(79, 'b') + "\"}"),
         "a" + std::string(79, 'b')},
        {"code of 81", localcloud::HttpReply::json(403, R"({"error":"a)" + std::string(80, 'b') + "\"}"),
         "companyRequestRejected"},
        {"code starting with a digit", localcloud::HttpReply::json(409, R"({"error":"9x"})"), "companyRequestRejected"},
        {"code with a blank", localcloud::HttpReply::json(409, R"({"error":"vehicle Full"})"),
         "companyRequestRejected"},
        {"no code", localcloud::HttpReply::json(500, R"({"message":"oops"})"), "companyRequestRejected"},
        {"refusal not JSON", localcloud::HttpReply::json(502, "<html>Bad gateway</html>"), "invalidCompanyResponse"},
        {"array", localcloud::HttpReply::json(200, "[true]"), "invalidCompanyResponse"},
        {"invalid UTF-8", localcloud::HttpReply::json(200, "{\"approved\":true,\"x\":\"\xC3\x28\"}"),
         "invalidCompanyResponse"},
        {"not approved", localcloud::HttpReply::json(200, R"({"approved":"yes"})"), "invalidCompanyResponse"},
        {"redirect",
         {.status = 302, .headers = {{"Location", "https://127.0.0.1:1/v1/enroll"}}},
         "invalidCompanyResponse"},
        {"dropped", localcloud::HttpReply::drop(), "companyResponseUnavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        localcloud::LocalHttpsServer server{loopbackServerCertificate()};
        server.enqueue(c.reply);
        server.setHandler([](const localcloud::HttpRequestSeen& request) {
            if (request.path == "/v1/status") {
                return localcloud::HttpReply::json(200, R"({"ready":false})");
            }
            return localcloud::HttpReply::drop();
        });
        MercedesCompanyOptions options{
            .origin = server.origin(),
            .httpClientFactory = makeHttpClientFactory({.extraCaCertificatesPem = {server.certificatePem()}}),
            .clock = &clock};
        const MercedesCompanyContext context(kVin, "BMS50", "test_0001", kF100);
        {
            MercedesCompanyCredentials client(
                context, [] { return tokenAfter("h.p.s", false); }, options);
            const auto error = runSyncError(client.reserve(), 5s);
            // Success of the first answer shows as the next step's refusal: the service is not ready.
            EXPECT_EQ(error, std::string("MercedesCompanyException(") +
                                 (c.outcome.empty() ? "companySessionNotReady" : c.outcome) + ")");
        }
        ASSERT_FALSE(server.requests().empty());
        EXPECT_EQ(server.requests()[0].header("authorization"), "Bearer h.p.s");
        EXPECT_EQ(server.requests()[0].header("content-type"), "application/json");
        test::spinEventLoop();
    }
}
