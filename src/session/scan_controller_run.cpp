#include "session/scan_controller.h"

#include "core/async.h"
#include "core/error.h"
#include "core/held_secrets.h"
#include "core/scope_exit.h"
#include "core/text.h"
#include "core/utc_time.h"
#include "protocol/tls/vehicle_tls_policy.h"
#include "journal/diagnostic_journal.h"
#include "journal/diagnostic_redaction.h"
#include "journal/logger_service.h"
#include "brands/response_record.h"
#include "session/scan_controller_brand_host.h"

#include <QPointer>

#include <algorithm>
#include <sstream>

namespace kelvara {

namespace {

constexpr const char* kCaptureRetained = "Cancelled — capture retained";
/// The gateway that answers for the vehicle's certificate, whatever the profile says.
constexpr int kPinGateway = 0x1059;
constexpr int kPinDiscoveryPort = 13400;

Json runMetadata(const DiagnosticProfile& profile, const std::string& vin) {
    const auto models = profile.models();
    Json metadata = Json::object();
    metadata["brand"] = profile.brand();
    metadata["model"] = models.empty() ? std::string() : models.front();
    metadata["vin"] = vin;
    return metadata;
}

void recordRunFields(DiagnosticJournal& journal, const DoipConnectionOptions& options, int targetAddress,
                     const std::string& vin) {
    journal.fields()["vehicleIp"] = options.vehicleIp;
    journal.fields()["sourceIp"] = options.sourceIp;
    journal.fields()["testerAddress"] = options.testerAddress;
    journal.fields()["targetAddress"] = targetAddress;
    journal.capture()["expectedVin"] = vin;
}

Json loggingOnlyObservation(const ReadPlanEntry& read, const Json& fields) {
    Json observation = Json::object();
    observation["did"] = read.didText;
    observation["loggingOnlyFields"] = fields;
    return observation;
}

std::optional<std::string> validVin(const Json& fields) {
    const auto vin = fields.find("vin");
    if (vin == fields.end() || !vin->is_string()) {
        return std::nullopt;
    }
    const std::string upper = toUpperAscii(vin->get<std::string>());
    return isValidVin(upper) ? std::optional(upper) : std::nullopt;
}

bool needsPinEnrolment(const DoipConnectionOptions& options, const DiagnosticProfile& profile) {
    const Json doip = profile.doip();
    const auto policy = doip.find("vehicleCertificatePolicy");
    return options.useTls && !options.vehicleTlsPolicy && policy != doip.end() && *policy == Json("vin-gateway-pin");
}

/// Where the gateway's VIN is asked for: the selected vehicle, and the link-local broadcast.
std::vector<std::string> pinDiscoveryTargets(const std::string& vehicleIp) {
    return {vehicleIp, "169.254.255.255"};
}

/// The one VIN that the vehicle at the selected address gives through the gateway, else a failure.
std::string pinVinFrom(const std::vector<DoipVehicle>& replies, const std::string& vehicleIp) {
    std::vector<std::string> vins;
    for (const auto& reply : replies) {
        if (reply.ip == vehicleIp && reply.logicalAddress == kPinGateway && isValidVin(reply.vin)) {
            const std::string vin = toUpperAscii(reply.vin);
            if (std::find(vins.begin(), vins.end(), vin) == vins.end()) {
                vins.push_back(vin);
            }
        }
    }
    if (vins.size() != 1) {
        throw DoipException("One vehicle VIN is required before TLS certificate enrolment.",
                            ErrorReason::secureConnection);
    }
    return vins.front();
}

} // namespace

QCoro::Task<DoipConnectionOptions> ScanController::withEnrolledPin(DoipConnectionOptions options,
                                                                   DiagnosticProfile profile, std::string vin) {
    // Taken before the wait, after which the controller may be gone: nothing of it is touched then.
    const auto journal = m_journal;
    std::string pinVin = vin;
    if (!isValidVin(pinVin)) {
        auto discovered = m_discoverer(m_runCancel.value_or(CancelSignal()), pinDiscoveryTargets(options.vehicleIp),
                                       logSink(), options.sourceIp, kPinDiscoveryPort, 2, DoipSeconds(2.0));
        const auto replies = co_await std::move(discovered);
        pinVin = pinVinFrom(replies, options.vehicleIp);
    }
    VehicleTlsStore store(journal->directory() / "vehicle_tls");
    const auto gateway = parseHexAddress(profile.doip().value("gatewayAddress", Json(nullptr))).value_or(kPinGateway);
    co_return options.withVehicleTls(
        std::make_shared<VehicleTlsPolicy>(std::move(store), pinVin, static_cast<std::uint16_t>(gateway)));
}

std::size_t ScanController::appendResponseRecord(Json record, std::string_view event) {
    // Redacted once: the event and the capture write the same text. Texts made before a secret
    // was registered since are dropped: the capture redacts those records again.
    const std::uint64_t generation = heldSecretGeneration();
    if (generation != m_responseTextsGeneration) {
        std::fill(m_responseTexts.begin(), m_responseTexts.end(), std::string());
        m_responseTextsGeneration = generation;
    }
    std::string text;
    writeToJournal([&](DiagnosticJournal& journal) {
        text = diagnosticJson(record);
        journal.eventRedacted(event, text);
    });
    m_state.responses.push_back(std::move(record));
    m_responseTexts.push_back(std::move(text));
    return m_state.responses.size() - 1;
}

void ScanController::resetForRun() {
    m_state.busy = true;
    m_state.cancelled = false;
    m_state.error.reset();
    m_state.completedReads = 0;
    m_state.connectionEstablished = false;
    m_state.connectionAttempt = 0;
    m_state.connectionPhase.reset();
    m_state.decoded = Json::object();
    m_state.responses = Json::array();
    m_responsesAsLent = 0;
    m_responseTexts.clear();
    m_state.warnings.clear();
    m_state.observations = Json::array();
    m_observationsAsLent = 0;
    resetBrandRecords();
    m_state.authorizing = false;
    m_brand.reset();
    m_brandHost.reset();
}

QCoro::Task<> ScanController::run(std::string vinText, DoipConnectionOptions options, DiagnosticProfile profile,
                                  int targetAddress) {
    if (m_state.busy) {
        throw StateError("A scan is already running.");
    }
    const std::string vin = toUpperAscii(trimmed(vinText));
    if (!vin.empty() && !isValidVin(vin)) {
        throw FormatError("Enter a valid 17-character VIN or leave it blank to read from the vehicle.",
                          ErrorReason::invalidVin);
    }
    const QPointer<ScanController> guard(this);
    if (!m_journal || m_journal->isFinished()) {
        auto beginTestTask = beginTest(runMetadata(profile, vin), profile);
        co_await std::move(beginTestTask);
        if (!guard) {
            co_return;
        }
    }
    const auto journal = m_journal;
    journal->updateProfile(profile);
    recordRunFields(*journal, options, targetAddress, vin);
    resetForRun();
    const UtcTime startedAt = m_clock->utcNow();

    std::exception_ptr startFailure;
    std::vector<ReadPlanEntry> plan;
    try {
        plan = buildReadPlan(profile, targetAddress);
        m_state.totalReads = static_cast<int>(plan.size());
        auto checkpointTask = checkpoint(*journal);
        co_await std::move(checkpointTask);
    } catch (...) {
        startFailure = std::current_exception();
    }
    if (!guard) {
        co_return;
    }
    if (startFailure) {
        recordFailure(startFailure);
        m_state.busy = false;
        auto finishAttemptTask = finishAttempt();
        co_await std::move(finishAttemptTask);
        std::rethrow_exception(startFailure);
    }
    if (m_state.cancelled) {
        m_state.busy = false;
        m_state.status = "Test stopped";
        auto finishAttemptTask = finishAttempt();
        co_await std::move(finishAttemptTask);
        if (guard) {
            notifyListeners();
        }
        co_return;
    }

    // Clears `busy` however the run ends, unless the controller is gone.
    ScopeExit busyGuard([guard, this] {
        if (guard) {
            m_state.busy = false;
            notifyListeners();
        }
    });
    auto reading = readout(vin, std::move(options), profile, std::move(plan), targetAddress, startedAt);
    auto settledTask = settled(std::move(reading));
    const auto readoutEnd = co_await std::move(settledTask);
    if (!guard) {
        co_return;
    }
    if (const auto& failure = readoutEnd.failure) {
        // A company failure reported during the run explains the run's end better than its echo.
        recordFailure(m_company.failure ? std::make_exception_ptr(*m_company.failure) : failure);
        m_state.status = m_state.cancelled ? kCaptureRetained : "Readout interrupted — capture retained";
        log(formatIso8601(m_clock->utcNow()) + " ERROR " + errorText(failure));
    }
    auto endRunTask = endRun();
    co_await std::move(endRunTask);
}

QCoro::Task<> ScanController::endRun() {
    const QPointer<ScanController> guard(this);
    if (const auto client = m_client) {
        try {
            auto closeTask = client->close();
            co_await std::move(closeTask);
        } catch (...) {}
        if (!guard) {
            co_return;
        }
    }
    if (m_brand) {
        auto finishTask = m_brand->finish(!m_state.cancelled && !m_state.error);
        co_await std::move(finishTask);
        if (!guard) {
            co_return;
        }
    }
    m_state.authorizing = false;
    m_client.reset();
    if (m_runCancel) {
        m_runCancel->fire();
        m_runCancel.reset();
    }
    auto finishAttemptTask = finishAttempt();
    co_await std::move(finishAttemptTask);
}

QCoro::Task<> ScanController::readout(std::string vin, DoipConnectionOptions options, DiagnosticProfile profile,
                                      std::vector<ReadPlanEntry> plan, int targetAddress, UtcTime startedAt) {
    const QPointer<ScanController> guard(this);
    const auto journal = m_journal;
    m_state.status = "Connecting to vehicle";
    log(formatIso8601(startedAt) + " Starting " + profile.name() + "; target=0x" + logHex(targetAddress));
    m_runCancel = CancelSignal();
    m_brandHost = std::make_unique<BrandHost>(*this, vin, options, profile);
    m_brand = makeBrandReadout(profile, *m_brandHost, *m_brandHost, m_services);
    if (needsPinEnrolment(options, profile)) {
        auto enrolling = withEnrolledPin(std::move(options), profile, vin);
        auto pinned = co_await std::move(enrolling);
        if (!guard) {
            co_return;
        }
        options = std::move(pinned);
        m_brandHost->setConnectionOptions(options);
    }

    auto connectWithRetryTask = connectWithRetry(options, profile, vin);
    co_await std::move(connectWithRetryTask);
    if (!guard) {
        co_return;
    }
    m_state.connectionEstablished = true;
    notifyListeners();

    BrandReadout& brand = *m_brand;
    for (const auto& read : plan) {
        brand.beforeRead();
        if (m_state.cancelled) {
            break;
        }
        m_state.status = "Reading " + read.displayLabel();
        notifyListeners();
        // The current client: the brand's steps may have reconnected since the last read.
        const auto client = m_client;
        auto reading = client->readDid(read.target, read.did);
        auto settledTask = settled(std::move(reading));
        auto answer = co_await std::move(settledTask);
        if (!guard) {
            co_return;
        }
        if (!answer) {
            if (!brand.keepsReadoutAfter(read, answer.failure)) {
                std::rethrow_exception(answer.failure);
            }
            break;
        }
        DoipReadResult reply = std::move(*answer.value);
        std::size_t recordIndex = appendResponseRecord(makeResponseRecord(read, reply, m_clock->utcNow()),
                                                       "uds_response");
        auto onReplyTask = brand.onReply(read, reply, recordIndex);
        const BrandReadout::Next next = co_await std::move(onReplyTask);
        if (!guard) {
            co_return;
        }
        if (next == BrandReadout::Next::stop) {
            break;
        }
        if (reply.positive) {
            const Json fields = brand.decode(read, reply, recordIndex);
            const auto readVin = validVin(fields);
            if (readVin && !vin.empty() && *readVin != vin) {
                throw StateError("Vehicle VIN " + *readVin + " does not match selected VIN " + vin +
                                     ". Scan stopped; raw capture retained.",
                                 ErrorReason::vinMismatch);
            }
            if (!read.publish) {
                if (!fields.empty()) {
                    m_state.observations.push_back(loggingOnlyObservation(read, fields));
                }
            } else if (brand.publishesEachRead()) {
                mergeDecodedFields(m_state.decoded, fields);
            }
        }
        m_state.completedReads += 1;
        auto checkpointKeepingOnTask = checkpointKeepingOn(journal);
        co_await std::move(checkpointKeepingOnTask);
        if (!guard) {
            co_return;
        }
        notifyListeners();
    }
    auto afterReadsTask = brand.afterReads(plan);
    co_await std::move(afterReadsTask);
    if (!guard) {
        co_return;
    }

    if (m_state.cancelled) {
        m_state.status = kCaptureRetained;
        co_return;
    }
    if (!hasPositiveReads()) {
        throw StateError("The connection completed but none of the requested DIDs returned a positive response. "
                         "Inspect the raw capture.",
                         ErrorReason::vehicleLink);
    }
    if (!validVin(m_state.decoded) && !vin.empty()) {
        m_state.decoded["vin"] = vin;
        addWarning("VIN supplied by the operator; no matching ECU VIN was decoded.");
    }
    m_state.status = "Readout complete";
}

void ScanController::BrandHost::addObservation(Json observation) {
    m_controller.m_state.observations.push_back(std::move(observation));
}

std::size_t ScanController::BrandHost::keepResponse(Json record, std::string_view event) {
    return m_controller.appendResponseRecord(std::move(record), event);
}

bool ScanController::BrandHost::journalEvent(std::string_view event, Json data) {
    return m_controller.journalEvent(event, std::move(data));
}

std::string ScanController::BrandHost::testId() const {
    return m_controller.m_journal->testId();
}

void ScanController::BrandHost::storageFailed(std::string text) {
    m_controller.m_logger.setStorageError(std::move(text));
}

QCoro::Task<> ScanController::BrandHost::checkpoint() {
    return m_controller.checkpointKeepingOn(m_controller.m_journal);
}

void ScanController::BrandHost::publishFinalDecoding(Json finalDecoding, const Json& fields) {
    auto& state = m_controller.m_state;
    m_controller.m_finalDecoding = std::move(finalDecoding);
    state.decoded = Json::object();
    mergeDecodedFields(state.decoded, fields);
}

void ScanController::BrandHost::mergeCompanyAuthorization(const Json& details) {
    for (const auto& [key, value] : details.items()) {
        m_controller.m_company.authorization[key] = value;
    }
}

void ScanController::BrandHost::companyFailed(const MercedesCompanyException& failure) {
    m_controller.m_company.failure = failure;
    m_controller.m_company.error = failure.message();
}

QCoro::Task<std::shared_ptr<DoipClient>> ScanController::BrandHost::reconnect(std::string vin) {
    auto connecting = m_controller.connectWithRetry(m_options, m_profile, std::move(vin));
    co_return co_await std::move(connecting);
}

std::shared_ptr<DoipClient> ScanController::BrandHost::makeClient(const DoipConnectionOptions& options) {
    return m_controller.m_clientFactory(options, m_controller.logSink());
}

QCoro::Task<std::vector<DoipVehicle>> ScanController::BrandHost::discover(std::vector<std::string> targets,
                                                                          std::string sourceIp, int port,
                                                                          int protocolVersion, DoipSeconds timeout) {
    return m_controller.m_discoverer(m_controller.m_runCancel.value_or(CancelSignal()), std::move(targets),
                                     m_controller.logSink(), std::move(sourceIp), port, protocolVersion, timeout);
}

} // namespace kelvara
