#include "session/scan_controller_mercedes.h"

#include "core/atomic_file.h"
#include "core/error.h"
#include "core/text.h"
#include "core/utc_time.h"
#include "models/mercedes_authentication_types.h"
#include "brands/mercedes/mercedes_bms_authenticator.h"
#include "brands/mercedes/mercedes_decoder.h"
#include "brands/mercedes/mercedes_readout_decoder.h"
#include "brands/mercedes/mercedes_reporting_policy.h"
#include "platform/crypto.h"
#include "platform/ipv4_text.h"
#include "journal/diagnostic_journal.h"
#include "journal/logger_service.h"

#include <QPointer>

#include <regex>
#include <set>

namespace kelvara {

namespace {

constexpr int kBatteryController = MercedesReadoutRunner::kBatteryController;
constexpr int kDiscoveryPort = 13400;
constexpr const char* kAuthorizingStatus = "Authorizing Mercedes battery access";
constexpr const char* kPlanRoute = "identityMatchedInstalledSourceReadoutPlan";

bool isRefusedForAuthentication(const DoipReadResult& reply) {
    return !reply.positive && (reply.nrc == 0x33 || reply.nrc == 0x34);
}

/// The VIN of a positive F190 reply: exactly 17 bytes that, trimmed and upper-cased, are a VIN.
std::optional<std::string> vinOf(const DoipReadResult& reply) {
    if (!reply.positive || reply.data.size() != 17) {
        return std::nullopt;
    }
    const std::string vin = toUpperAscii(trimmed(std::string(reply.data.constData(), 17)));
    return isValidVin(vin) ? std::optional(vin) : std::nullopt;
}

QCoro::Task<std::vector<DoipVehicle>> noVehicles() {
    co_return std::vector<DoipVehicle>{};
}

MercedesDecodeResult asDecodeResult(const MercedesReadoutValues& values) {
    MercedesDecodeResult result;
    result.fields = values.fields;
    result.observations = values.observations;
    result.warnings = values.warnings;
    result.fieldEvidence = values.fieldEvidence;
    return result;
}

/// The families of the plan's groups that have rules for this battery controller identity.
std::set<std::string> candidateFamilies(const Json& plan, const QByteArray& identityReply) {
    std::set<std::string> families;
    const auto* groups = optionalArray(plan, "groups");
    if (!groups) {
        return families;
    }
    std::map<std::string, QByteArray> identity;
    identity["F100"] = identityReply;
    for (const auto& group : *groups) {
        if (!group.is_object() || !group.contains("bmsFamily")) {
            continue;
        }
        if (!MercedesReadoutDecoder::select(group, identity).empty()) {
            families.insert(jsonText(group["bmsFamily"]));
        }
    }
    return families;
}

/// The response records of the battery readout as the report keeps them: only those that name a
/// DID and carry a reply, reduced to their identifying keys.
Json didResponses(const Json& responses) {
    static const std::array<const char*, 7> kKept{"module", "targetAddress", "did", "positive",
                                                  "nrc",    "uds",           "afterAuthentication"};
    Json list = Json::array();
    for (const auto& record : responses) {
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

ScanController::MercedesRun::MercedesRun(const DiagnosticProfile& profile)
    : scanDecoder(profile.profile()), readoutConfig(profile.mercedesReadouts()) {}

bool ScanController::MercedesRun::planPending() const {
    return !readoutPlanDone && readoutConfig.value("enabled", Json(false)) == Json(true) && bmsVin &&
           bmsIdentityReply;
}

QCoro::Task<Json> loadMercedesReadoutPlan(std::filesystem::path file) {
    const std::string text = readFile(file);
    Json plan = parseJson(text, file.filename().string());
    if (!plan.is_object()) {
        throw FormatError("The Mercedes readout plan must be a JSON object.");
    }
    plan["assetSha256"] = sha256Hex(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
    co_return plan;
}

bool ScanController::companyProofAccepted() const {
    return m_mercedes && m_mercedes->accessState.value("proofAccepted", Json(false)) == Json(true);
}

QCoro::Task<ScanController::ReadStep> ScanController::onBatteryControllerReply(const ReadPlanEntry& read,
                                                                               DoipReadResult& reply,
                                                                               std::size_t& recordIndex,
                                                                               RunInputs inputs) {
    const QPointer<ScanController> guard(this);
    MercedesRun& mercedes = *m_mercedes;
    if (reply.positive && read.did == 0xF100) {
        mercedes.bmsIdentityReply = reply.fullResponse;
    }
    if (read.did == 0xF190) {
        if (const auto vin = vinOf(reply)) {
            mercedes.bmsVin = *vin;
        }
    }
    if (mercedes.planPending()) {
        const auto client = m_state.client;
        co_await client->confirmVehicleTls(*mercedes.bmsVin, *mercedes.bmsIdentityReply, kBatteryController);
        if (!guard) {
            co_return ReadStep::stopReading;
        }
        if (const auto binding = client->vehicleTlsBinding()) {
            m_state.journal->event("vehicle_tls_identity", binding->toJson());
        }
        co_await collectMercedesReadouts(inputs);
        if (!guard || m_state.cancelled) {
            co_return ReadStep::stopReading;
        }
        if (!m_state.client->isActive()) {
            co_await reconnectToSameBatteryController(inputs);
            if (!guard) {
                co_return ReadStep::stopReading;
            }
        }
        mercedes.readoutPlanDone = true;
    }
    if (!isRefusedForAuthentication(reply)) {
        co_return ReadStep::next;
    }
    if (mercedes.authenticationAttempted) {
        addWarning(read.didText + " remains protected; continuing the partial readout.");
        co_return ReadStep::next;
    }
    co_return co_await authorizeBatteryAccess(read, reply, recordIndex, inputs);
}

QCoro::Task<> ScanController::reconnectToSameBatteryController(RunInputs inputs) {
    const QPointer<ScanController> guard(this);
    const std::string vin = *m_mercedes->bmsVin;
    const QByteArray identity = *m_mercedes->bmsIdentityReply;
    const auto client = co_await connectWithRetry(inputs.options, inputs.profile, vin);
    if (!guard) {
        co_return;
    }
    const DoipReadResult vinReply = co_await client->readDid(kBatteryController, 0xF190);
    if (!guard) {
        co_return;
    }
    const DoipReadResult identityReply = co_await client->readDid(kBatteryController, 0xF100);
    if (!guard) {
        co_return;
    }
    const bool sameVin = vinReply.positive && vinReply.data == QByteArray::fromStdString(vin);
    const bool sameIdentity = identityReply.positive && identityReply.fullResponse == identity;
    if (!sameVin || !sameIdentity) {
        throw StateError("Vehicle VIN or BMS identity changed after reconnect.");
    }
}

std::shared_ptr<MercedesReadoutRunner> ScanController::makeReadoutRunner(Json plan, std::string family,
                                                                         RunInputs inputs) {
    const QPointer<ScanController> guard(this);
    const DoipConnectionOptions options = inputs.options;
    MercedesReadoutRunner::Discover discover = [guard, options]() -> QCoro::Task<std::vector<DoipVehicle>> {
        if (!guard || isLoopbackAddress(options.sourceIp)) {
            return noVehicles();
        }
        std::vector<std::string> targets{"255.255.255.255", options.vehicleIp};
        return guard->m_discoverer(guard->m_state.runCancel.value_or(CancelSignal()), std::move(targets),
                                   guard->logSink(), options.sourceIp, kDiscoveryPort, options.protocolVersion,
                                   DoipSeconds(2.0));
    };
    MercedesReadoutRunner::MakeClient makeClient =
        [guard](const DoipConnectionOptions& groupOptions) -> std::shared_ptr<DoipClient> {
        return guard ? guard->m_clientFactory(groupOptions, guard->logSink()) : nullptr;
    };
    auto isCancelled = [guard] { return !guard || guard->m_state.cancelled; };
    MercedesReadoutRunner::Record record = [guard](const Json& response) {
        if (guard) {
            guard->m_state.responses.push_back(response);
            guard->m_state.journal->event("mercedes_supplemental_read", response);
        }
    };
    MercedesReadoutRunner::OnValues onValues = [guard](const MercedesReadoutValues& values) {
        if (guard && !guard->m_state.responses.empty()) {
            guard->m_state.responses.back()["decoding"] = values.toJson();
        }
    };
    const std::string platform = jsonText(m_mercedes->readoutConfig.value("platform", Json(nullptr)));
    return std::make_shared<MercedesReadoutRunner>(std::move(plan), platform, std::move(family),
                                                   *m_mercedes->bmsVin, m_state.client, options, std::move(discover),
                                                   std::move(makeClient), std::move(isCancelled), std::move(record),
                                                   std::move(onValues), logSink());
}

QCoro::Task<> ScanController::collectMercedesReadouts(RunInputs inputs) {
    const QPointer<ScanController> guard(this);
    m_state.status = "Reading additional vehicle data";
    notifyListeners();
    std::exception_ptr failure;
    try {
        Json plan = co_await m_readoutPlanLoader();
        if (!guard || m_state.cancelled) {
            co_return;
        }
        MercedesRun& mercedes = *m_mercedes;
        const Json assetSha256 = plan["assetSha256"];
        const Json* expected = optionalMember(mercedes.readoutConfig, "planSha256");
        if (expected && *expected != assetSha256) {
            throw StateError("Mercedes source plan hash does not match this profile.");
        }
        const QByteArray identity = *mercedes.bmsIdentityReply;
        std::string family;
        if (const auto profile = MercedesAuthenticationProfile::fromF100(identity)) {
            family = profile->family;
        } else if (const auto candidates = candidateFamilies(plan, identity); candidates.size() == 1) {
            family = *candidates.begin();
        } else {
            family = jsonText(inputs.profile.decoder().value("family", Json(nullptr)));
        }
        Json planEvent = Json::object();
        planEvent["assetSha256"] = assetSha256;
        planEvent["detectedBmsFamily"] = family;
        planEvent["platform"] = mercedes.readoutConfig.value("platform", Json(nullptr));
        m_state.journal->event("mercedes_readout_plan", std::move(planEvent));

        const auto runner = makeReadoutRunner(std::move(plan), std::move(family), inputs);
        m_state.readoutRunner = runner;
        co_await runner->run();
        if (!guard) {
            co_return;
        }
        co_await m_state.journal->checkpoint(snapshot());
        if (!guard) {
            co_return;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (guard && failure && !m_state.cancelled) {
        addWarning("Additional vehicle data unavailable: " + errorText(failure));
    }
}

std::shared_ptr<MercedesCompanyAuthorization> ScanController::makeCompanyCredentials(const std::string& vin,
                                                                                   const std::string& family) {
    if (!m_credentialsFactory) {
        throw StateError("Company authorization is not available in this program.");
    }
    const QPointer<ScanController> guard(this);
    auto onProgress = [guard](const std::string& text) {
        if (guard) {
            guard->m_state.status = text;
            guard->log(text);
            guard->notifyListeners();
        }
    };
    auto onEvent = [guard](const Json& event) {
        if (guard) {
            guard->recordCompanyEvent(event);
        }
    };
    auto onLeaseLost = [guard](const MercedesCompanyException& failure) {
        if (guard) {
            guard->companyLeaseLost(failure);
        }
    };
    MercedesCompanyContext context(vin, family, m_state.journal->testId(), m_mercedes->bmsIdentityReply.value_or(QByteArray()),
                                   std::move(onProgress), std::move(onEvent), std::move(onLeaseLost));
    auto credentials = m_credentialsFactory(std::move(context));
    if (!credentials) {
        throw StateError("Company authorization is not available in this program.");
    }
    return credentials;
}

void ScanController::recordCompanyEvent(const Json& event) {
    for (const auto& [key, value] : event.items()) {
        m_state.mercedesCompanyAuthorization[key] = value;
    }
    if (!m_state.journal) {
        return;
    }
    try {
        m_state.journal->event("mercedes_company_authorization", event);
    } catch (...) {
        m_logger.setStorageError("Could not save Mercedes authorization history.");
        addWarning("Could not save Mercedes authorization history on this computer.");
    }
}

void ScanController::companyLeaseLost(const MercedesCompanyException& failure) {
    m_state.companyFailure = failure;
    m_state.companyError = failure.message();
    if (m_state.client) {
        m_state.client->cancel();
    }
    if (m_state.readoutRunner) {
        m_state.readoutRunner->cancel();
    }
    notifyListeners();
}

QCoro::Task<std::shared_ptr<MercedesCompanyAuthorization>>
ScanController::reserveCompanyJob(const std::string& vin, const std::string& family) {
    const QPointer<ScanController> guard(this);
    const auto credentials = makeCompanyCredentials(vin, family);
    m_state.credentials = credentials;
    if (m_state.cancelled) {
        credentials->cancel();
    }
    co_await credentials->reserve();
    if (guard) {
        credentials->check();
    }
    co_return credentials;
}

void ScanController::recordAuthentication(const MercedesAuthenticationResult& result) {
    const Json resultJson = result.toJson();
    Json observation = Json::object();
    observation["mercedesAuthentication"] = resultJson;
    m_state.observations.push_back(std::move(observation));
    Json& access = m_mercedes->accessState;
    access["status"] = "authenticated";
    for (const auto& [key, value] : resultJson.items()) {
        access[key] = value;
    }
    m_state.journal->event("mercedes_authentication", resultJson);
}

QCoro::Task<MercedesAuthenticationResult>
ScanController::authenticateBatteryController(std::shared_ptr<MercedesCompanyAuthorization> credentials,
                                              std::shared_ptr<DoipClient> client, QByteArray identity,
                                              std::string family, std::string vin) {
    auto onStep = [guard = QPointer<ScanController>(this)](const std::string& step) {
        if (guard) {
            guard->m_state.status = kAuthorizingStatus;
            guard->log("Mercedes authentication: " + step);
            Json stage = Json::object();
            stage["stage"] = step;
            guard->m_state.journal->event("mercedes_authentication_step", std::move(stage));
        }
    };
    MercedesBmsAuthenticator authenticator(*credentials, std::move(onStep));
    co_return co_await authenticator.authenticate(*client, std::move(identity), std::move(family), std::move(vin),
                                                  kBatteryController);
}

QCoro::Task<ScanController::ReadStep> ScanController::authorizeBatteryAccess(const ReadPlanEntry& read,
                                                                             DoipReadResult& reply,
                                                                             std::size_t& recordIndex,
                                                                             RunInputs inputs) {
    const QPointer<ScanController> guard(this);
    m_mercedes->authenticationAttempted = true;
    m_mercedes->accessState["status"] = "attempted";
    // The connection whose state decides, on a failure, whether the readout can go on.
    std::shared_ptr<DoipClient> inUse = m_state.client;
    std::exception_ptr failure;
    try {
        const QByteArray identity = m_mercedes->bmsIdentityReply.value_or(QByteArray());
        const auto controller = MercedesAuthenticationProfile::fromF100(identity);
        const std::string vin = m_mercedes->bmsVin.value_or(inputs.operatorVin);
        if (!controller || !isValidVin(vin)) {
            throw MercedesAuthenticationException("unsupportedBmsIdentity");
        }
        m_state.status = kAuthorizingStatus;
        m_state.authorizing = true;
        notifyListeners();
        co_await inUse->close();
        if (!guard) {
            co_return ReadStep::stopReading;
        }
        const auto credentials = co_await reserveCompanyJob(vin, controller->family);
        if (!guard) {
            co_return ReadStep::stopReading;
        }
        const auto fresh = co_await connectWithRetry(inputs.options, inputs.profile, vin);
        if (!guard) {
            co_return ReadStep::stopReading;
        }
        inUse = fresh;
        if (const auto& runner = m_state.readoutRunner) {
            if (runner->activeClient() && runner->activeClient()->isActive()) {
                throw StateError("A Mercedes read is still active.");
            }
            runner->setClient(fresh);
        }
        credentials->check();
        const auto result = co_await authenticateBatteryController(credentials, fresh, identity, controller->family, vin);
        if (!guard) {
            co_return ReadStep::stopReading;
        }
        recordAuthentication(result);
        if (m_state.cancelled) {
            m_state.authorizing = false;
            notifyListeners();
            co_return ReadStep::stopReading;
        }

        credentials->check();
        const DoipReadResult repeated = co_await fresh->readDid(kBatteryController, read.did);
        if (!guard) {
            co_return ReadStep::stopReading;
        }
        Json record = makeResponseRecord(read, repeated, m_clock->utcNow());
        record["afterAuthentication"] = true;
        recordIndex = appendResponseRecord(std::move(record));
        reply = repeated;
        if (isRefusedForAuthentication(repeated)) {
            throw MercedesAuthenticationException("protectedDidStillDenied:" + read.didText, repeated.nrc);
        }
        m_state.authorizing = false;
        notifyListeners();
        co_return ReadStep::next;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!guard) {
        co_return ReadStep::stopReading;
    }
    co_return authorizationFailed(failure, inUse);
}

ScanController::ReadStep ScanController::authorizationFailed(const std::exception_ptr& failure,
                                                             const std::shared_ptr<DoipClient>& inUse) {
    m_state.client = inUse;
    if (m_state.cancelled) {
        m_state.authorizing = false;
        notifyListeners();
        return ReadStep::stopReading;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const MercedesCompanyException& company) {
        m_state.companyError = company.message();
    } catch (const MercedesAuthenticationException& authentication) {
        if (authentication.code() == "vehicleIdentityMismatch") {
            m_state.authorizing = false;
            notifyListeners();
            throw;
        }
    } catch (...) {
    }
    const std::string text = errorText(failure);
    addWarning("BMS access unavailable; continuing the partial readout: " + text);
    Json observation = Json::object();
    observation["mercedesAuthenticationUnavailable"] = text;
    m_state.observations.push_back(std::move(observation));
    m_mercedes->accessState["status"] = "unavailable";
    m_mercedes->accessState["reason"] = text;
    m_state.authorizing = false;
    if (inUse && inUse->isActive()) {
        notifyListeners();
        return ReadStep::next;
    }
    log("Optional authentication channel closed; retaining confirmed vehicle readings.");
    notifyListeners();
    return ReadStep::stopReading;
}

Json ScanController::decodeMercedesReply(const ReadPlanEntry& read, const DoipReadResult& reply,
                                         std::size_t recordIndex) {
    MercedesRun& mercedes = *m_mercedes;
    const auto& runner = m_state.readoutRunner;
    std::optional<Json> planRule;
    if (read.target == kBatteryController && read.publish && runner) {
        const auto& rules = runner->rulesByDid();
        if (const auto found = rules.find(read.didText); found != rules.end()) {
            planRule = found->second;
        }
    }
    MercedesDecodeResult result;
    if (planRule) {
        runner->removeDeniedDid(read.didText);
        result = asDecodeResult(runner->accept(*planRule, reply.data));
        result.observations["decodingRoute"] = kPlanRoute;
    } else {
        result = MercedesDecoder::inspectDid(mercedes.scanDecoder.profile(), read.didText, reply.data);
        // A logging-only read never becomes part of the report's decoding.
        if (read.publish) {
            mercedes.scanDecoder.store(read.didText, result);
        }
    }
    m_state.responses[recordIndex]["decoding"] = result.toJson();
    if (!result.observations.empty()) {
        Json observation = Json::object();
        observation["did"] = read.didText;
        observation["values"] = result.observations;
        m_state.observations.push_back(std::move(observation));
    }
    for (const auto& warning : result.warnings) {
        addWarning(read.didText + ": " + warning);
    }
    return result.fields;
}

bool ScanController::isOptionalBatteryControllerRead(const ReadPlanEntry& read) const {
    if (!m_mercedes || m_state.cancelled || !m_mercedes->readoutPlanDone || !m_state.readoutRunner ||
        read.target != kBatteryController || read.did == 0xF190 || read.did == 0xF100) {
        return false;
    }
    const auto results = m_state.readoutRunner->results();
    return std::any_of(results.begin(), results.end(),
                       [](const MercedesReadoutValues& values) { return !values.fields.empty(); });
}

void ScanController::keepReadingsAfterOptionalRead(const ReadPlanEntry& read, const std::exception_ptr& failure) {
    Json observation = Json::object();
    observation["optionalBmsReadUnavailable"] = read.didText;
    observation["reason"] = errorText(failure);
    m_state.observations.push_back(std::move(observation));
    log("Optional BMS read stopped; retaining confirmed vehicle readings.");
}

QCoro::Task<> ScanController::afterMercedesReads(std::vector<ReadPlanEntry> plan) {
    const QPointer<ScanController> guard(this);
    const auto runner = m_state.readoutRunner;
    if (!m_state.cancelled && companyProofAccepted() && m_state.client && m_state.client->isActive()) {
        if (m_state.credentials) {
            m_state.credentials->check();
        }
        if (runner) {
            std::set<std::string> dids;
            for (const auto& read : plan) {
                if (read.target == kBatteryController) {
                    dids.insert(read.didText);
                }
            }
            co_await runner->readRemainingAuthenticatedBms(std::move(dids));
            if (!guard) {
                co_return;
            }
        }
    }
    if (!m_state.cancelled && m_state.credentials) {
        m_state.credentials->check();
    }
    finalizeMercedes();
}

void ScanController::finalizeMercedes() {
    if (!m_mercedes || m_mercedes->finalResult) {
        return;
    }
    MercedesRun& mercedes = *m_mercedes;
    std::vector<MercedesDecodeResult> supplemental;
    if (m_state.readoutRunner) {
        for (const auto& values : m_state.readoutRunner->results()) {
            supplemental.push_back(asDecodeResult(values));
        }
    }
    MercedesDecodeResult final = mercedes.scanDecoder.finalizeForReport(supplemental);
    const Json platform = mercedes.readoutConfig.value("platform", Json(nullptr));
    applyMercedesReportingPolicy(final, platform == Json("mma") || platform == Json("mbea"));
    if (hasBatteryFields(final.fields)) {
        final.fields["mercedes_authentication_attempted"] = mercedes.authenticationAttempted;
        final.fields["mercedes_access"] = mercedes.accessState;
        final.fields["mercedes_readout_details"] = readoutDetails(final.observations);
        final.fields["mercedes_did_responses"] = didResponses(m_state.responses);
    }
    m_state.mercedesFinalDecoding = final.toJson();
    m_state.decoded = Json::object();
    mergeDecodedFields(m_state.decoded, final.fields);
    for (const auto& warning : final.warnings) {
        addWarning(warning);
    }
    Json assessment = Json::object();
    assessment["scanAssessment"] = final.observations.value("reportReadiness", Json(nullptr));
    if (const auto ratio = final.observations.find("matchedCapacityRatio"); ratio != final.observations.end()) {
        assessment["matchedCapacityRatio"] = *ratio;
    }
    m_state.observations.push_back(std::move(assessment));
    mercedes.finalResult = std::move(final);
}

} // namespace kelvara
