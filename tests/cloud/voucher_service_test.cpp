/*
 * Tests VoucherService against a local HTTPS server whose loopback certificate the client trusts
 * as an extra CA. The server replies from a queue of canned answers and records each request, so
 * the tests can check the method, path, headers and body that each call sends. The static
 * remaining() parser is tested on bare responses with no server. A missing or plain-http base URL
 * does not stop construction; the error comes from each call.
 */
#include "cloud/voucher_service.h"
#include "localcloud/local_https_server.h"
#include "platform/loopback_server_certificate.h"
#include "kit/run_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace kelvara;
using namespace kelvara::test;
using testing::HasSubstr;

namespace {

// The server answers requests in the order its replies were enqueued.
struct VoucherFixture {
    localcloud::LocalHttpsServer server{loopbackServerCertificate()};
    // Trusts only the server's own certificate beyond the defaults, so requests over HTTPS to the
    // loopback origin succeed.
    HttpClientFactory http = makeHttpClientFactory({.extraCaCertificatesPem = {server.certificatePem()}});

    // The base URL is the server origin plus the suffix; "/dev/" with its trailing slash still
    // yields paths like "/dev/voucher/balance", with no double slash.
    std::unique_ptr<VoucherService> service(std::string baseSuffix = "/dev") {
        return std::make_unique<VoucherService>(
            DeploymentSettings::fromJson(Json{{"voucherApiBaseUrl", server.origin() + baseSuffix}}), http);
    }
};

} // namespace

TEST(VoucherService, readsRemainingTestsAsADecimalInteger) {
    struct Case {
        const char* body;
        std::optional<std::int64_t> remaining;
    };
    // A count is accepted as a JSON integer or as a string of decimal digits, "0" included; null,
    // a missing key, a fraction, words and booleans give no count.
    const Case cases[] = {
        {R"({"remainingTests":7})", 7},   {R"({"remainingTests":"7"})", 7},   {R"({"remainingTests":null})", {}},
        {R"({"other":1})", {}},           {R"({"remainingTests":7.5})", {}},  {R"({"remainingTests":"seven"})", {}},
        {R"({"remainingTests":"0"})", 0}, {R"({"remainingTests":true})", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(VoucherService::remaining({200, {}, c.body}), c.remaining);
    }
    // A body that is not a JSON object, or is not JSON at all, is a FormatError rather than an
    // empty result.
    EXPECT_THROW(VoucherService::remaining({200, {}, "[7]"}), FormatError);
    EXPECT_THROW(VoucherService::remaining({200, {}, "<html>"}), FormatError);
}

TEST(VoucherService, otherStatusesFailWithTheStatus) {
    VoucherFixture f;
    f.server.enqueue(localcloud::HttpReply::json(401, R"({"message":"Unauthorized"})"));
    auto vouchers = f.service();
    // Only the status appears in the error; the server's message text is not included.
    EXPECT_EQ(runSyncError(vouchers->balance("token")), "ClientException: Voucher service returned HTTP 401");
}

TEST(VoucherService, sendsTheTokenUnchangedAndTheCodeNormalised) {
    VoucherFixture f;
    // One reply for each of the three calls below.
    for (int i = 0; i < 3; ++i) {
        f.server.enqueue(localcloud::HttpReply::json(200, R"({"remainingTests":3})"));
    }
    auto vouchers = f.service("/dev/");
    EXPECT_EQ(runSync(vouchers->balance("eyJ.raw.token")), 3);
    // The code is trimmed and upper-cased: "  ab-12c \t" becomes "AB-12C".
    EXPECT_EQ(runSync(vouchers->redeem("  ab-12c \t", "eyJ.raw.token")), 3);
    EXPECT_EQ(runSync(vouchers->consume("eyJ.raw.token")), 3);

    const auto& requests = f.server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/dev/voucher/balance");
    // The token goes into the authorization header exactly as given, with no scheme prefix.
    EXPECT_EQ(requests[0].header("authorization"), "eyJ.raw.token");
    // A GET carries no body, so it has no content type.
    EXPECT_FALSE(requests[0].header("content-type"));
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].path, "/dev/voucher/redeem");
    EXPECT_EQ(requests[1].header("content-type"), "application/json");
    EXPECT_EQ(requests[1].body.toStdString(), R"({"voucherCode":"AB-12C"})");
    EXPECT_EQ(requests[2].path, "/dev/voucher/consume");
    EXPECT_EQ(requests[2].header("authorization"), "eyJ.raw.token");
    // Consume sends no body, unlike redeem.
    EXPECT_TRUE(requests[2].body.isEmpty());
}

TEST(VoucherService, aMissingOrInsecureBaseUrlFailsOnlyItsCalls) {
    localcloud::LocalHttpsServer server{loopbackServerCertificate()};
    // No extra CA here; these calls fail before any connection is needed.
    const auto http = makeHttpClientFactory();
    VoucherService missing(DeploymentSettings::fromJson(Json::object()), http);
    EXPECT_THAT(runSyncError(missing.balance("t")), HasSubstr("\"voucherApiBaseUrl\" is not set"));
    VoucherService insecure(
        DeploymentSettings::fromJson(Json{{"voucherApiBaseUrl", "http://vouchers.example.test/dev"}}), http);
    EXPECT_THAT(runSyncError(insecure.redeem("a", "t")), HasSubstr("ClientException"));
    EXPECT_TRUE(server.requests().empty());
}
