// The local identity service checked by the identity service's own client library, and the
// program's client checked by the local service: the SRP sign-in, a refresh and the user's
// attributes, on both sides, against one service on the real clock.
#include "cloud/aws/cognito_auth_client.h"
#include "cloud/aws/cognito_token_store.h"
#include "core/json.h"
#include "demo/cloud_emulators.h"
#include "localcloud/local_identity_service.h"
#include "platform/loopback_server_certificate.h"
#include "platform/process_runner.h"
#include "kit/run_sync.h"
#include "kit/temp_dir.h"
#include "kelvara_build_paths.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

using namespace kelvara;
using namespace kelvara::test;
using namespace std::chrono_literals;

namespace {

const std::filesystem::path kEmulators = std::filesystem::path(KELVARA_SOURCE_DIR) / "tools/emulators";
constexpr const char* kEmail = "tech@workshop.test";
constexpr const char* kPassword = "Correct Horse 9!";
using Attributes = std::map<std::string, std::string>;

const Attributes kAttributes{{"email", kEmail}, {"custom:company", "North Garage Oslo"}, {"locale", "Norway"}};

struct ServiceFixture {
    localcloud::LocalIdentityService identity{loopbackServerCertificate()};
    TempDir folder;
    std::filesystem::path certificate = folder / "identity.pem";

    ServiceFixture() {
        localcloud::LocalIdentityService::User user{.email = kEmail, .password = kPassword};
        user.attributes.assign(kAttributes.begin(), kAttributes.end());
        identity.addUser(std::move(user));
        std::ofstream(certificate) << identity.server().certificatePem();
    }

    /// The account's attributes as the service serves them: its own and the user id.
    Attributes attributesServed() {
        auto attributes = kAttributes;
        attributes.emplace("sub", identity.user(kEmail)->userId);
        return attributes;
    }

    /// What the client library's sign-in, refresh and attribute read gave, as it printed it.
    Json referenceClient(const EmulatorRuntime& runtime, const std::string& password) {
        const auto result = runSync(
            runProcess("/usr/bin/env",
                       {"NODE_EXTRA_CA_CERTS=" + certificate.string(), runtime.node.string(),
                        (runtime.folder / "identity_client_sign_in.js").string(), identity.server().origin() + "/",
                        localcloud::LocalIdentityService::kUserPoolId, localcloud::LocalIdentityService::kAppClientId,
                        kEmail, password},
                       60s),
            70s);
        const auto line = result.standardOutput.substr(0, result.standardOutput.find('\n'));
        if (line.empty()) {
            ADD_FAILURE() << "the client library printed nothing (" << result.exitCode << "): " << result.standardError;
            return Json::object();
        }
        return parseJson(line, "the client library's result");
    }
};

} // namespace

TEST(IdentityClientLibrary, signsInRefreshesAndReadsTheUserAndIsRefusedAWrongPassword) {
    const auto runtime = EmulatorRuntime::find(kEmulators);
    if (!runtime) {
        GTEST_SKIP() << "node is not installed, so the identity client library cannot run (scripts/install-deps.sh "
                        "installs nodejs)";
    }
    ServiceFixture f;
    const Json signedIn = f.referenceClient(*runtime, kPassword);
    EXPECT_EQ(signedIn.value("signedInAs", ""), kEmail) << signedIn.dump();
    EXPECT_EQ(signedIn.value("refreshedAs", ""), kEmail);
    EXPECT_EQ(signedIn.value("attributes", Json::object()).get<Attributes>(), f.attributesServed());
    EXPECT_EQ(f.identity.calls("InitiateAuth"), 2); // the password-verifier start and the refresh
    EXPECT_EQ(f.identity.calls("RespondToAuthChallenge"), 1);
    EXPECT_EQ(f.identity.calls("GetUser"), 1);

    const Json refused = f.referenceClient(*runtime, "Correct Horse 9");
    EXPECT_EQ(refused.value("failedStep", ""), "signIn");
    EXPECT_EQ(refused.value("code", ""), "NotAuthorizedException");
    EXPECT_EQ(refused.value("message", ""), "Incorrect username or password.");
}

TEST(IdentityClientLibrary, theProgramsClientDoesTheSameAgainstTheSameService) {
    ServiceFixture f;
    CognitoAuthClient client(CloudConfiguration::fromJson(f.identity.cloudConfiguration()),
                             makeHttpClientFactory({.extraCaCertificatesPem = {f.identity.server().certificatePem()}}),
                             std::make_shared<MemoryTokenStore>());
    EXPECT_TRUE(runSync(client.signIn(kEmail, kPassword)).signedIn);
    const auto refreshed = runSync(client.fetchSession(true, false));
    EXPECT_EQ(refreshed.userPoolTokens.value().idClaims.stringClaim("email"), kEmail);
    const auto attributes = runSync(client.fetchUserAttributes());
    EXPECT_EQ(Attributes(attributes.begin(), attributes.end()), f.attributesServed());
    EXPECT_EQ(f.identity.calls("InitiateAuth"), 2);
    EXPECT_EQ(f.identity.calls("RespondToAuthChallenge"), 1);
    EXPECT_EQ(f.identity.calls("GetUser"), 1);
}
