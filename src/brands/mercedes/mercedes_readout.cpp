/*
 * Mercedes-Benz battery-controller hooks for the host readout. onReply captures the controller's
 * VIN and F100 identity. Once both are known and readouts are enabled, it confirms the vehicle TLS
 * binding, runs the supplemental readout plan through a MercedesReadoutRunner, and reconnects to
 * the same controller if needed. A reply refused for authentication triggers a single
 * authorization attempt: close the connection, reserve a company job, reconnect, authenticate,
 * then repeat the read. Every coroutine takes a lifetime guard and stops after any await that
 * outlives the object. finalize merges the scan decoder with the runner's results once and
 * publishes the report decoding.
 */
#include "brands/mercedes/mercedes_readout.h"

#include "core/atomic_file.h"
#include "core/error.h"
#include "core/text.h"
#include "platform/crypto.h"
#include "platform/ipv4_text.h"
#include "protocol/doip/doip_client.h"
#include "brands/mercedes/mercedes_bms_authenticator.h"
#include "brands/mercedes/mercedes_decoder.h"
#include "brands/mercedes/mercedes_readout_decoder.h"
#include "brands/mercedes/mercedes_reporting_policy.h"

#include <algorithm>
#include <array>
#include <regex>
#include <set>

namespace kelvara {

namespace {

constexpr int kDiscoveryPort = 13400;
constexpr const char* kAuthorizingStatus = "Authorizing Mercedes battery access";
constexpr const char* kPlanRoute = "identityMatchedInstalledSourceReadoutPlan";

bool isRefusedForAuthentication(const DoipReadResult& reply) {
    // Only a negative reply with one of these two codes leads to authorization; any other negative
    // reply just continues reading.
    return !reply.positive && (reply.nrc == 0x33 || reply.nrc == 0x34);
}

/// The VIN of a positive F190 reply: exactly 17 bytes that, trimmed and upper-cased, are a VIN.
std::optional<std::string> vinOf(const DoipReadResult& reply) {
    // Length is checked before trimming, so a reply padded beyond 17 bytes is rejected outright.
    if (!reply.positive || reply.data.size() != 17) {
        return std::nullopt;
    }
    // Trimming and upper-casing let a padded or lower-case 17-byte reply still count as a VIN.
    const std::string vin = toUpperAscii(trimmed(std::string(reply.data.constData(), 17)));
    return isValidVin(vin) ? std::optional(vin) : std::nullopt;
}

[[nodiscard]] QCoro::Task<std::vector<DoipVehicle>> noVehicles() {
    co_return std::vector<DoipVehicle>();
}

/// The families of the plan's groups that have rules for this battery controller identity.
std::set<std::string> candidateFamilies(const MercedesReadoutPlan& plan, const QByteArray& identityReply) {
    std::set<std::string> families;
    std::map<std::string, QByteArray> identity;
    // The group rules are matched against a one-entry identity map that holds only the F100 reply.
    identity["F100"] = identityReply;
    for (const auto& group : plan.groups) {
        // Groups without a family are skipped, and the set keeps each family once.
        if (group.bmsFamily && !MercedesReadoutDecoder::select(group, identity).empty()) {
            families.insert(*group.bmsFamily);
        }
    }
    return families;
}

/// The response records of the battery readout as the report keeps them: only those that name a
/// DID and carry a reply, reduced to their identifying keys.
Json didResponses(const Json& responses) {
    static const std::array<const char*, 7> kKept{"module", "targetAddress",      "did", "positive", "nrc",
                                                  "uds",    "afterAuthentication"};
    Json list = Json::array();
    for (const auto& record : responses) {
        // Only records that name a DID and carry a reply are kept; a kept key that is missing is
        // omitted, never written as null.
        if (!record.contains("did") || !record.contains("uds")) {
            continue;
        }
        Json reduced = Json::object();
        for (const char* key : kKept) {
            if (const auto found = record.find(key); found != record.end()) {
                reduced[key] = *found;
            }
        }
        list.push_back(std::move(reduced));
    }
    return list;
}

/// Observations kept under a module and DID key ("BMS/0304").
Json readoutDetails(const Json& observations) {
    // Hex digits must be upper-case: "BMS/0304" matches, but "BMS/02af" and "BMS/0304/x" do not.
    static const std::regex kModuleDid("^[A-Za-z0-9_]+/[0-9A-F]{4}$");
    Json details = Json::object();
    for (const auto& [key, value] : observations.items()) {
        if (std::regex_match(key, kModuleDid)) {
            details[key] = value;
        }
    }
    return details;
}

} // namespace

[[nodiscard]] QCoro::Task<MercedesReadoutPlan> loadMercedesReadoutPlan(std::filesystem::path file) {
    const std::string text = readFile(file);
    MercedesReadoutPlan plan = MercedesReadoutPlan::fromJson(parseJson(text, file.filename().string()));
    // The hash covers the exact file text, so even a whitespace change breaks a match against the
    // profile's planSha256 in collectReadouts.
    plan.assetSha256 = sha256Hex(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
    co_return plan;
}

MercedesReadout::MercedesReadout(const DiagnosticProfile& profile, ReadoutHost& host, MercedesCompanyRecorder& company,
                                 CompanyCredentialsFactory credentialsFactory, ReadoutPlanLoader readoutPlanLoader)
    : m_host(host), m_company(company), m_profile(profile), m_credentialsFactory(std::move(credentialsFactory)),
      m_readoutPlanLoader(std::move(readoutPlanLoader)), m_scanDecoder(profile.profile()),
      m_readoutConfig(profile.mercedesReadouts()) {}

bool MercedesReadout::planPending() const {
    // Requires the plan not yet done, `enabled` equal to JSON true exactly (not 1 or "true"), and
    // both the VIN and the F100 identity seen.
    return !m_readoutPlanDone && m_readoutConfig.value("enabled", Json(false)) == Json(true) && m_bmsVin &&
           m_bmsIdentityReply;
}

bool MercedesReadout::companyProofAccepted() const {
    // Counts as accepted only when proofAccepted is JSON true; a missing member counts as false.
    return m_accessState.value("proofAccepted", Json(false)) == Json(true);
}

void MercedesReadout::beforeRead() {
    // Does nothing until company credentials exist, which is only after an authorization attempt
    // has reserved a job.
    if (m_credentials) {
        m_credentials->check();
    }
}

void MercedesReadout::stopService(bool closing) {
    if (!m_credentials) {
        return;
    }
    if (closing) {
        m_credentials->close();
    } else {
        m_credentials->cancel();
    }
}

void MercedesReadout::stopReads() {
    if (m_readoutRunner) {
        m_readoutRunner->cancel();
    }
}

QCoro::Task<BrandReadout::Next> MercedesReadout::onReply(const ReadPlanEntry& read, DoipReadResult& reply,
                                                         std::size_t& recordIndex) {
    // Replies from other targets bypass all Mercedes handling.
    if (read.target != kBatteryController) {
        co_return Next::read;
    }
    // Taken before any await; after each await below, a lost guard means the object is gone and
    // the readout stops.
    const auto guard = m_lifetime.guard();
    // Only a positive F100 reply is kept, and it is kept whole, because
    // reconnectToSameBatteryController compares the whole response.
    if (reply.positive && read.did == 0xF100) {
        m_bmsIdentityReply = reply.fullResponse;
    }
    if (read.did == 0xF190) {
        // An F190 reply that is not a valid VIN leaves any earlier VIN in place.
        if (const auto vin = vinOf(reply)) {
            m_bmsVin = *vin;
        }
    }
    // The plan runs on whichever reply completes the pair, F190 or F100. Because m_readoutPlanDone
    // is set only after the plan and any reconnect complete, a stop before that leaves it pending.
    if (planPending()) {
        const auto client = m_host.client();
        auto confirmVehicleTlsTask = client->confirmVehicleTls(*m_bmsVin, *m_bmsIdentityReply, kBatteryController);
        co_await std::move(confirmVehicleTlsTask);
        if (!guard) {
            co_return Next::stop;
        }
        if (const auto binding = client->vehicleTlsBinding()) {
            m_host.journalEvent("vehicle_tls_identity", binding->toJson());
        }
        auto collectReadoutsTask = collectReadouts();
        co_await std::move(collectReadoutsTask);
        if (!guard || m_host.isCancelled()) {
            co_return Next::stop;
        }
        // If the plan left the host's connection inactive, the host reconnects and verifies that
        // it reached the same controller before its own reads go on.
        if (!m_host.client()->isActive()) {
            auto reconnectToSameBatteryControllerTask = reconnectToSameBatteryController();
            co_await std::move(reconnectToSameBatteryControllerTask);
            if (!guard) {
                co_return Next::stop;
            }
        }
        m_readoutPlanDone = true;
    }
    // This check comes after the plan, so the very reply that completed the pair can still lead to
    // authorization.
    if (!isRefusedForAuthentication(reply)) {
        co_return Next::read;
    }
    // Only one attempt is made per readout; later refusals only add a warning.
    if (m_authenticationAttempted) {
        m_host.addWarning(read.didText + " remains protected; continuing the partial readout.");
        co_return Next::read;
    }
    auto authorizeBatteryAccessTask = authorizeBatteryAccess(read, reply, recordIndex);
    co_return co_await std::move(authorizeBatteryAccessTask);
}

QCoro::Task<> MercedesReadout::reconnectToSameBatteryController() {
    const auto guard = m_lifetime.guard();
    // Copied before the first await, so the comparison uses the VIN and identity the plan ran
    // against.
    const std::string vin = *m_bmsVin;
    const QByteArray identity = *m_bmsIdentityReply;
    auto reconnectTask = m_host.reconnect(vin);
    const auto client = co_await std::move(reconnectTask);
    if (!guard) {
        co_return;
    }
    auto vinReadTask = client->readDid(kBatteryController, 0xF190);
    const DoipReadResult vinReply = co_await std::move(vinReadTask);
    if (!guard) {
        co_return;
    }
    auto identityReadTask = client->readDid(kBatteryController, 0xF100);
    const DoipReadResult identityReply = co_await std::move(identityReadTask);
    if (!guard) {
        co_return;
    }
    // The VIN reply must equal the stored VIN byte for byte, and the identity must equal the whole
    // F100 response stored earlier.
    const bool sameVin = vinReply.positive && vinReply.data == QByteArray::fromStdString(vin);
    const bool sameIdentity = identityReply.positive && identityReply.fullResponse == identity;
    if (!sameVin || !sameIdentity) {
        // The StateError propagates out through onReply's await.
        throw StateError("Vehicle VIN or BMS identity changed after reconnect.", ErrorReason::vinMismatch);
    }
}

std::shared_ptr<MercedesReadoutRunner> MercedesReadout::makeReadoutRunner(MercedesReadoutPlan plan,
                                                                          std::string family) {
    const auto guard = m_lifetime.guard();
    const DoipConnectionOptions options = m_host.connectionOptions();
    // Each callback captures the guard, so it does nothing once the readout object is gone.
    MercedesReadoutRunner::Discover discover = [this, guard, options]() -> QCoro::Task<std::vector<DoipVehicle>> {
        // A loopback source address skips discovery and yields an empty list.
        if (!guard || isLoopbackAddress(options.sourceIp)) {
            return noVehicles();
        }
        // Probes both the broadcast address and the configured vehicle IP.
        std::vector<std::string> targets{"255.255.255.255", options.vehicleIp};
        return m_host.discover(std::move(targets), options.sourceIp, kDiscoveryPort, options.protocolVersion,
                               DoipSeconds(2.0));
    };
    MercedesReadoutRunner::MakeClient makeClient =
        [this, guard](const DoipConnectionOptions& groupOptions) -> std::shared_ptr<DoipClient> {
        return guard ? m_host.makeClient(groupOptions) : nullptr;
    };
    auto isCancelled = [this, guard] { return !guard || m_host.isCancelled(); };
    MercedesReadoutRunner::Record record = [this, guard](const Json& response) {
        if (guard) {
            m_host.keepResponse(response, "mercedes_supplemental_read");
        }
    };
    MercedesReadoutRunner::OnValues onValues = [this, guard](const MercedesReadoutValues& values) {
        // The values are attached to the last kept response; an empty response list is skipped.
        if (guard && !m_host.responses().empty()) {
            m_host.response(m_host.responses().size() - 1)["decoding"] = values.toSupplementalJson();
        }
    };
    const std::string platform = jsonText(m_readoutConfig.value("platform", Json(nullptr)));
    return std::make_shared<MercedesReadoutRunner>(
        std::move(plan), platform, std::move(family), *m_bmsVin, m_host.client(), options, std::move(discover),
        std::move(makeClient), std::move(isCancelled), std::move(record), std::move(onValues), m_host.logSink());
}

QCoro::Task<> MercedesReadout::collectReadouts() {
    const auto guard = m_lifetime.guard();
    m_host.setStatus("Reading additional vehicle data");
    m_host.notify();
    // Any failure of the plan is caught and turned into a warning, so the host's own reads
    // continue.
    std::exception_ptr failure;
    try {
        auto readoutPlanLoaderTask = m_readoutPlanLoader();
        MercedesReadoutPlan plan = co_await std::move(readoutPlanLoaderTask);
        if (!guard || m_host.isCancelled()) {
            co_return;
        }
        const Json assetSha256 = plan.assetSha256;
        const Json* expected = optionalMember(m_readoutConfig, "planSha256");
        // The hash is checked only when the profile names one; a mismatch throws and ends as a
        // warning below.
        if (expected && *expected != assetSha256) {
            throw StateError("Mercedes source plan hash does not match this profile.");
        }
        const QByteArray identity = *m_bmsIdentityReply;
        std::string family;
        // The family comes from the first source that yields one: the authentication profile of
        // the F100 identity, then a single candidate family of the plan, then the profile
        // decoder's family. With two candidate families, the profile's family is used.
        if (const auto controller = MercedesAuthenticationProfile::fromF100(identity)) {
            family = controller->family;
        } else if (const auto candidates = candidateFamilies(plan, identity); candidates.size() == 1) {
            family = *candidates.begin();
        } else {
            family = jsonText(m_profile.decoder().value("family", Json(nullptr)));
        }
        Json planEvent = Json::object();
        planEvent["assetSha256"] = assetSha256;
        planEvent["detectedBmsFamily"] = family;
        planEvent["platform"] = m_readoutConfig.value("platform", Json(nullptr));
        m_host.journalEvent("mercedes_readout_plan", std::move(planEvent));

        const auto runner = makeReadoutRunner(std::move(plan), std::move(family));
        // Stored before the run so that stopReads and decode can reach the runner while it is
        // running.
        m_readoutRunner = runner;
        auto runTask = runner->run();
        co_await std::move(runTask);
        if (!guard) {
            co_return;
        }
        auto checkpointTask = m_host.checkpoint();
        co_await std::move(checkpointTask);
        if (!guard) {
            co_return;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // A cancelled run or a lost guard suppresses the warning.
    if (guard && failure && !m_host.isCancelled()) {
        m_host.addWarning("Additional vehicle data unavailable: " + errorText(failure));
    }
}

std::shared_ptr<MercedesCompanyAuthorization> MercedesReadout::makeCompanyCredentials(const std::string& vin,
                                                                                      const std::string& family) {
    // The factory can be empty, and it can also return null below; both raise the same StateError.
    if (!m_credentialsFactory) {
        throw StateError("Company authorization is not available in this program.");
    }
    const auto guard = m_lifetime.guard();
    auto onProgress = [this, guard](const std::string& text) {
        if (guard) {
            m_host.setStatus(text);
            m_host.log(text);
            m_host.notify();
        }
    };
    auto onEvent = [this, guard](const Json& event) {
        if (guard) {
            recordCompanyEvent(event);
        }
    };
    auto onLeaseLost = [this, guard](const MercedesCompanyException& failure) {
        if (guard) {
            companyLeaseLost(failure);
        }
    };
    // The F100 identity defaults to an empty array when none was seen.
    MercedesCompanyContext context(vin, family, m_host.testId(), m_bmsIdentityReply.value_or(QByteArray()),
                                   std::move(onProgress), std::move(onEvent), std::move(onLeaseLost));
    auto credentials = m_credentialsFactory(std::move(context));
    if (!credentials) {
        throw StateError("Company authorization is not available in this program.");
    }
    return credentials;
}

void MercedesReadout::recordCompanyEvent(const Json& event) {
    m_company.mergeCompanyAuthorization(event);
    // storageFailed is reported on every journal failure, but the user warning only once, as
    // tracked by m_companyHistoryLost.
    if (!m_host.journalEvent("mercedes_company_authorization", event)) {
        m_host.storageFailed("Could not save Mercedes authorization history.");
        if (!m_companyHistoryLost) {
            m_host.addWarning("Could not save Mercedes authorization history on this computer.");
        }
        m_companyHistoryLost = true;
    }
}

void MercedesReadout::companyLeaseLost(const MercedesCompanyException& failure) {
    // Losing the lease cancels both the host's connection and the runner's reads.
    m_company.companyFailed(failure);
    if (const auto client = m_host.client()) {
        client->cancel();
    }
    stopReads();
    m_host.notify();
}

QCoro::Task<std::shared_ptr<MercedesCompanyAuthorization>> MercedesReadout::reserveCompanyJob(std::string vin,
                                                                                              std::string family) {
    const auto guard = m_lifetime.guard();
    const auto credentials = makeCompanyCredentials(vin, family);
    m_credentials = credentials;
    // When the run is already cancelled, the credentials are cancelled before reserve is awaited;
    // they stay in m_credentials so that finish still handles them.
    if (m_host.isCancelled()) {
        credentials->cancel();
    }
    auto reserveTask = credentials->reserve();
    co_await std::move(reserveTask);
    if (guard) {
        credentials->check();
    }
    co_return credentials;
}

void MercedesReadout::recordAuthentication(const MercedesAuthenticationResult& result) {
    const Json resultJson = result.toJson();
    Json observation = Json::object();
    observation["mercedesAuthentication"] = resultJson;
    m_host.addObservation(std::move(observation));
    // Set before the result's keys are merged, so a "status" key in the result replaces
    // "authenticated".
    m_accessState["status"] = "authenticated";
    for (const auto& [key, value] : resultJson.items()) {
        m_accessState[key] = value;
    }
    m_host.journalEvent("mercedes_authentication", resultJson);
}

QCoro::Task<MercedesAuthenticationResult>
MercedesReadout::authenticateBatteryController(std::shared_ptr<MercedesCompanyAuthorization> credentials,
                                               std::shared_ptr<DoipClient> client, QByteArray identity,
                                               std::string family, std::string vin) {
    auto onStep = [this, guard = m_lifetime.guard()](const std::string& step) {
        if (guard) {
            m_host.setStatus(kAuthorizingStatus);
            m_host.log("Mercedes authentication: " + step);
            Json stage = Json::object();
            stage["stage"] = step;
            m_host.journalEvent("mercedes_authentication_step", std::move(stage));
        }
    };
    MercedesBmsAuthenticator authenticator(*credentials, std::move(onStep));
    auto authenticateTask = authenticator.authenticate(*client, std::move(identity), std::move(family), std::move(vin),
                                                       kBatteryController);
    co_return co_await std::move(authenticateTask);
}

QCoro::Task<BrandReadout::Next>
MercedesReadout::authorizeBatteryAccess(const ReadPlanEntry& read, DoipReadResult& reply, std::size_t& recordIndex) {
    const auto guard = m_lifetime.guard();
    // Set before anything can throw, so a refusal during or after this attempt never starts
    // another one.
    m_authenticationAttempted = true;
    m_accessState["status"] = "attempted";
    // The connection whose state decides, on a failure, whether the readout can go on.
    std::shared_ptr<DoipClient> inUse = m_host.client();
    std::exception_ptr failure;
    try {
        const QByteArray identity = m_bmsIdentityReply.value_or(QByteArray());
        const auto controller = MercedesAuthenticationProfile::fromF100(identity);
        const std::string vin = m_bmsVin.value_or(m_host.operatorVin());
        // A missing identity, an unknown controller or an invalid VIN (falling back to the
        // operator's VIN) all fail as unsupportedBmsIdentity and go to authorizationFailed.
        if (!controller || !isValidVin(vin)) {
            throw MercedesAuthenticationException("unsupportedBmsIdentity");
        }
        m_host.setStatus(kAuthorizingStatus);
        m_host.setAuthorizing(true);
        m_host.notify();
        // The current connection is closed before the company job is reserved and a fresh one is
        // opened.
        auto closeTask = inUse->close();
        co_await std::move(closeTask);
        if (!guard) {
            co_return Next::stop;
        }
        auto reserveCompanyJobTask = reserveCompanyJob(vin, controller->family);
        const auto credentials = co_await std::move(reserveCompanyJobTask);
        if (!guard) {
            co_return Next::stop;
        }
        auto reconnectTask = m_host.reconnect(vin);
        const auto fresh = co_await std::move(reconnectTask);
        if (!guard) {
            co_return Next::stop;
        }
        // From here on, a failure restores the fresh connection as the host's client instead of
        // the closed one.
        inUse = fresh;
        if (const auto& runner = m_readoutRunner) {
            // A runner still reading on its own active client blocks the switch; otherwise the
            // runner moves to the fresh connection.
            if (runner->activeClient() && runner->activeClient()->isActive()) {
                throw StateError("A Mercedes read is still active.");
            }
            runner->setClient(fresh);
        }
        credentials->check();
        auto authenticateBatteryControllerTask = authenticateBatteryController(credentials, fresh, identity,
                                                                               controller->family, vin);
        const auto result = co_await std::move(authenticateBatteryControllerTask);
        if (!guard) {
            co_return Next::stop;
        }
        recordAuthentication(result);
        // The authentication is recorded even when the run was cancelled meanwhile.
        if (m_host.isCancelled()) {
            m_host.setAuthorizing(false);
            m_host.notify();
            co_return Next::stop;
        }

        credentials->check();
        auto readDidTask = fresh->readDid(kBatteryController, read.did);
        const DoipReadResult repeated = co_await std::move(readDidTask);
        if (!guard) {
            co_return Next::stop;
        }
        // The repeated read is kept as a new record, and recordIndex and reply are redirected to
        // it so the host decodes the repeated reply.
        Json record = makeResponseRecord(read, repeated, m_host.now());
        record["afterAuthentication"] = true;
        recordIndex = m_host.keepResponse(std::move(record), "uds_response");
        reply = repeated;
        if (isRefusedForAuthentication(repeated)) {
            // Thrown only after the repeated record is kept, so the report still holds the denied
            // reply.
            throw MercedesAuthenticationException("protectedDidStillDenied:" + read.didText, repeated.nrc);
        }
        m_host.setAuthorizing(false);
        m_host.notify();
        co_return Next::read;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!guard) {
        co_return Next::stop;
    }
    co_return authorizationFailed(failure, inUse);
}

BrandReadout::Next MercedesReadout::authorizationFailed(const std::exception_ptr& failure,
                                                        const std::shared_ptr<DoipClient>& inUse) {
    // Hands back whichever connection was last in use: the closed original if the failure came
    // before the reconnect, the fresh one otherwise.
    m_host.setClient(inUse);
    if (m_host.isCancelled()) {
        m_host.setAuthorizing(false);
        m_host.notify();
        return Next::stop;
    }
    try {
        // Rethrown to dispatch on its type: company errors are recorded, vehicleIdentityMismatch
        // escapes, and every other error falls through to the warning below.
        std::rethrow_exception(failure);
    } catch (const MercedesCompanyException& company) {
        m_company.setCompanyError(company.message());
    } catch (const MercedesAuthenticationException& authentication) {
        if (authentication.code() == "vehicleIdentityMismatch") {
            m_host.setAuthorizing(false);
            m_host.notify();
            // Rethrows the mismatch out of authorizationFailed, so it ends the readout instead of
            // being kept as a warning.
            throw;
        }
    } catch (...) {}
    const std::string text = errorText(failure);
    m_host.addWarning("BMS access unavailable; continuing the partial readout: " + text);
    Json observation = Json::object();
    observation["mercedesAuthenticationUnavailable"] = text;
    m_host.addObservation(std::move(observation));
    m_accessState["status"] = "unavailable";
    m_accessState["reason"] = text;
    m_host.setAuthorizing(false);
    // Reading continues only while the connection in use is still active.
    if (inUse && inUse->isActive()) {
        m_host.notify();
        return Next::read;
    }
    m_host.log("Optional authentication channel closed; retaining confirmed vehicle readings.");
    m_host.notify();
    return Next::stop;
}

Json MercedesReadout::decode(const ReadPlanEntry& read, const DoipReadResult& reply, std::size_t recordIndex) {
    const auto& runner = m_readoutRunner;
    std::optional<MercedesReadRule> planRule;
    // The plan's rule applies only to published battery-controller reads while a runner exists.
    if (read.target == kBatteryController && read.publish && runner) {
        const auto& rules = runner->rulesByDid();
        if (const auto found = rules.find(read.didText); found != rules.end()) {
            planRule = found->second;
        }
    }
    MercedesDecodeResult result;
    if (planRule) {
        // The DID has now been read, so it leaves the runner's denied list before the runner
        // decodes the reply.
        runner->removeDeniedDid(read.didText);
        result = runner->accept(*planRule, reply.data);
        result.observations["decodingRoute"] = kPlanRoute;
    } else {
        result = MercedesDecoder::inspectDid(m_scanDecoder.profile(), read.didText, reply.data);
        // A logging-only read never becomes part of the report's decoding.
        if (read.publish) {
            m_scanDecoder.store(read.didText, result);
        }
    }
    // Writes to the record at recordIndex, which authorizeBatteryAccess may have pointed at the
    // repeated read.
    m_host.response(recordIndex)["decoding"] = result.toJson();
    if (!result.observations.empty()) {
        Json observation = Json::object();
        observation["did"] = read.didText;
        observation["values"] = result.observations;
        m_host.addObservation(std::move(observation));
    }
    for (const auto& warning : result.warnings) {
        m_host.addWarning(read.didText + ": " + warning);
    }
    return result.fields;
}

bool MercedesReadout::keepsReadoutAfter(const ReadPlanEntry& read, const std::exception_ptr& failure) {
    // Reads of the VIN and identity, reads of other targets, and reads before the plan completes
    // never keep the readout.
    if (m_host.isCancelled() || !m_readoutPlanDone || !m_readoutRunner || read.target != kBatteryController ||
        read.did == 0xF190 || read.did == 0xF100) {
        return false;
    }
    const auto results = m_readoutRunner->results();
    // Keeps the readout only when at least one runner result carries fields.
    if (std::none_of(results.begin(), results.end(),
                     [](const MercedesReadoutValues& values) { return !values.fields.empty(); })) {
        return false;
    }
    Json observation = Json::object();
    observation["optionalBmsReadUnavailable"] = read.didText;
    observation["reason"] = errorText(failure);
    m_host.addObservation(std::move(observation));
    m_host.log("Optional BMS read stopped; retaining confirmed vehicle readings.");
    return true;
}

QCoro::Task<> MercedesReadout::afterReads(const std::vector<ReadPlanEntry>& plan) {
    const auto guard = m_lifetime.guard();
    const auto runner = m_readoutRunner;
    const auto client = m_host.client();
    // Authenticated follow-up reads run only with an accepted company proof and an active
    // connection; they receive the DID texts of the host's battery-controller reads.
    if (!m_host.isCancelled() && companyProofAccepted() && client && client->isActive()) {
        beforeRead();
        if (runner) {
            std::set<std::string> dids;
            for (const auto& read : plan) {
                if (read.target == kBatteryController) {
                    dids.insert(read.didText);
                }
            }
            auto readRemainingAuthenticatedBmsTask = runner->readRemainingAuthenticatedBms(std::move(dids));
            co_await std::move(readRemainingAuthenticatedBmsTask);
            if (!guard) {
                co_return;
            }
        }
    }
    if (!m_host.isCancelled()) {
        beforeRead();
    }
    // Runs even after a cancellation; only a lost guard skips it.
    finalize();
}

QCoro::Task<> MercedesReadout::finish(bool runSucceeded) {
    // A failed or stopped run still leaves the final decoding of what was read.
    finalize();
    // Cleared before the await, so a second finish or a stopService call finds no credentials.
    if (auto credentials = std::exchange(m_credentials, nullptr)) {
        // The job counts as succeeded only when the run succeeded and the company proof was
        // accepted.
        auto finishTask = credentials->finish(runSucceeded && companyProofAccepted());
        co_await std::move(finishTask);
    }
}

void MercedesReadout::finalize() {
    // Only the first call does the work, so the call from afterReads and a later one from finish
    // publish once.
    if (m_finalResult) {
        return;
    }
    const auto supplemental = m_readoutRunner ? m_readoutRunner->results() : std::vector<MercedesDecodeResult>{};
    MercedesDecodeResult final = m_scanDecoder.finalizeForReport(supplemental);
    const Json platform = m_readoutConfig.value("platform", Json(nullptr));
    // The policy flag is true only for the platforms "mma" and "mbea".
    applyMercedesReportingPolicy(final, platform == Json("mma") || platform == Json("mbea"));
    // The access state, readout details and DID responses are added only when the final fields
    // contain battery fields.
    if (hasBatteryFields(final.fields)) {
        final.fields["mercedes_authentication_attempted"] = m_authenticationAttempted;
        final.fields["mercedes_access"] = m_accessState;
        final.fields["mercedes_readout_details"] = readoutDetails(final.observations);
        final.fields["mercedes_did_responses"] = didResponses(m_host.responses());
    }
    m_host.publishFinalDecoding(final.toJson(), final.fields);
    for (const auto& warning : final.warnings) {
        m_host.addWarning(warning);
    }
    Json assessment = Json::object();
    // The readiness is null when the observations lack it, and the capacity ratio is added only
    // when present.
    assessment["scanAssessment"] = final.observations.value("reportReadiness", Json(nullptr));
    if (const auto ratio = final.observations.find("matchedCapacityRatio"); ratio != final.observations.end()) {
        assessment["matchedCapacityRatio"] = *ratio;
    }
    m_host.addObservation(std::move(assessment));
    m_finalResult = std::move(final);
}

} // namespace kelvara
