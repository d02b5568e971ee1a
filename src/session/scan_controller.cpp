/*
 * Runs the controller's shared plumbing: the journal's lifecycle, failure recording, logging,
 * cancellation, clearing, UDP discovery and the snapshot written into the capture. An attempt
 * starts with beginTest, which first finishes any unfinished journal as interrupted and then opens
 * a new one through the logger. The operation runs next, and finishAttempt ends the attempt by
 * finishing the journal with the final snapshot and handing it back to the logger. During an
 * operation, journal writes go through writeToJournal or checkpointKeepingOn, so a storage failure
 * becomes a warning instead of ending the operation. Each coroutine holds a QPointer guard and
 * stops touching members once the controller is destroyed during an await.
 */
#include "session/scan_controller.h"

#include "core/async.h"
#include "core/error.h"
#include "protocol/tls/vehicle_tls_channel.h"
#include "platform/app_data.h"
#include "journal/diagnostic_journal.h"
#include "journal/diagnostic_redaction.h"
#include "journal/logger_service.h"
#include "journal/redacted_excerpt.h"
#include "session/scan_controller_brand_host.h"

#include <QPointer>

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace kelvara {

namespace {

// Prefix of the storage warning; storageFailed detects an existing warning by its leading "Could
// not save".
constexpr const char* kCouldNotSave = "Could not save the local capture: ";
/// Every member a snapshot can have.
constexpr std::size_t kSnapshotMembers = 17;

/// The platform's name of the failure's type, without the namespace of this system.
std::string errorTypeName(const std::exception_ptr& error) {
    // Only std::exception types can be named, by typeid of the caught reference, which gives the
    // dynamic type; anything else thrown yields "unknown".
    const std::type_info* type = nullptr;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        type = &typeid(failure);
    } catch (...) {
        return "unknown";
    }
    int status = 0;
    // __cxa_demangle allocates with malloc, so the result is released with std::free; when status
    // is nonzero or the pointer is null, the mangled name is used.
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                     std::free);
    std::string name = status == 0 && demangled ? demangled.get() : type->name();
    constexpr std::string_view kOwnNamespace = "kelvara::";
    // kelvara::StateError becomes StateError, while names from other namespaces stay whole.
    if (name.starts_with(kOwnNamespace)) {
        name.erase(0, kOwnNamespace.size());
    }
    return name;
}

// The production client: a pinned link-local connection goes through the TLS worker program
// unless the creator chose another channel.
std::shared_ptr<DoipClient> makeDoipClient(DoipConnectionOptions options, LogSink log) {
    // The TLS factory is filled in only when the options carry none, so a caller's channel is
    // kept.
    if (!options.tlsChannelFactory) {
        options.tlsChannelFactory = VehicleTlsChannel::factory();
    }
    return std::make_shared<DoipClient>(std::move(options), std::move(log));
}

Json nullable(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

/// The end state of an attempt that names none itself.
std::string attemptStatus(bool cancelled, bool failed) {
    // Cancellation outranks failure: a cancelled operation that also failed reports "cancelled".
    if (cancelled) {
        return "cancelled";
    }
    return failed ? "failed" : "complete";
}

} // namespace

// Default collaborators: clients from makeDoipClient, a readout plan loaded from the application
// data folder each time the loader is called, and discovery through DoipClient::discover. The
// setters replace them.
ScanController::ScanController(LoggerService& logger, CompanyCredentialsFactory credentialsFactory, QObject* parent)
    : QObject(parent), m_logger(logger), m_clientFactory(makeDoipClient),
      m_services{std::move(credentialsFactory),
                 [] { return loadMercedesReadoutPlan(applicationDataFolder() / "assets" / "mercedes_readouts.json"); }},
      m_discoverer([](CancelSignal cancel, std::vector<std::string> destinations, LogSink log, std::string sourceIp,
                      int port, int protocolVersion, DoipSeconds timeout) {
          return DoipClient::discover(std::move(cancel), std::move(destinations), std::move(log), std::move(sourceIp),
                                      port, protocolVersion, timeout);
      }) {}

ScanController::~ScanController() {
    // Whatever still runs must end without this object: stop it and let its frames unwind.
    dispose();
}

void ScanController::notifyListeners() {
    // After dispose, no changed signal is emitted.
    if (!m_state.disposed) {
        emit changed();
    }
}

LogSink ScanController::logSink() {
    // The sink captures a QPointer instead of this, so lines logged after the controller is
    // destroyed are dropped.
    return [guard = QPointer<ScanController>(this)](const std::string& line) {
        if (guard) {
            guard->log(line);
        }
    };
}

void ScanController::addWarning(std::string text) {
    m_state.warnings.push_back(std::move(text));
}

void ScanController::storageFailed(const std::exception_ptr& error) {
    const std::string failure = redactDiagnosticText(errorText(error));
    m_logger.setStorageError(failure);
    // Only the first storage failure since clear adds a warning; later ones only update the
    // logger's storage error.
    const bool warned = std::any_of(m_state.warnings.begin(), m_state.warnings.end(),
                                    [](const std::string& warning) { return warning.starts_with("Could not save"); });
    if (!warned) {
        addWarning(kCouldNotSave + failure);
    }
}

bool ScanController::journalEvent(std::string_view event, Json data) {
    return writeToJournal([&](DiagnosticJournal& journal) { journal.event(event, std::move(data)); });
}

bool ScanController::writeToJournal(const std::function<void(DiagnosticJournal&)>& write) {
    // Without an open journal nothing is written, and the call counts as a success.
    if (!m_journal) {
        return true;
    }
    try {
        write(*m_journal);
        return true;
    } catch (...) {
        storageFailed(std::current_exception());
        return false;
    }
}

QCoro::Task<> ScanController::checkpointKeepingOn(std::shared_ptr<DiagnosticJournal> journal) {
    // The journal arrives as a shared_ptr, so it stays alive across the await even if m_journal is
    // replaced meanwhile.
    const QPointer<ScanController> guard(this);
    std::exception_ptr failure;
    try {
        auto checkpointTask = checkpoint(*journal);
        co_await std::move(checkpointTask);
    } catch (...) {
        failure = std::current_exception();
    }
    // The failure is reported only while the controller still exists.
    if (guard && failure) {
        storageFailed(failure);
    }
}

void ScanController::checkpointFailed(const std::exception_ptr& error) {
    const std::string text = redactDiagnosticText(errorText(error));
    m_logger.setStorageError(text);
    // Unlike storageFailed, this adds a warning every time, even when one is already present.
    addWarning(kCouldNotSave + text);
}

QCoro::Task<> ScanController::beginTest(Json metadata, std::optional<DiagnosticProfile> profile,
                                        std::optional<std::string> reuseTestId) {
    if (m_state.busy) {
        throw StateError(kOperationRunning);
    }
    // The controller may be destroyed while a journal write waits; callers check their own guard.
    const QPointer<ScanController> guard(this);
    // An earlier journal that is still open is closed as interrupted before the new one opens.
    if (m_journal && !m_journal->isFinished()) {
        auto finishAttemptTask = finishAttempt("interrupted");
        co_await std::move(finishAttemptTask);
        if (!guard) {
            co_return;
        }
    }
    // Resets the shown state and drops the finished journal, so the new attempt starts from empty
    // values.
    clear();
    auto startTestTask = m_logger.startTest(std::move(metadata), "test", std::move(profile), std::move(reuseTestId));
    auto journal = co_await std::move(startTestTask);
    if (!guard) {
        co_return;
    }
    m_journal = journal;
    m_state.traceFile = journal->traceFile();
    notifyListeners();
}

QCoro::Task<> ScanController::finishAttempt(std::optional<std::string> status) {
    // Copies the shared pointer, so the journal outlives the await even if m_journal is replaced
    // meanwhile.
    const auto journal = m_journal;
    if (!journal || journal->isFinished()) {
        co_return;
    }
    // The VIN goes into the journal fields only when the decoded value is a string that isValidVin
    // accepts.
    if (const auto vin = m_state.decoded.find("vin");
        vin != m_state.decoded.end() && vin->is_string() && isValidVin(vin->get<std::string>())) {
        journal->fields()["vin"] = *vin;
    }
    // An explicit status wins; otherwise a cancelled attempt with an error gives "cancelled", and
    // an uncancelled one without an error gives "complete".
    const std::string finalStatus = status ? *status : attemptStatus(m_state.cancelled, m_state.error.has_value());
    const QPointer<ScanController> guard(this);
    // snapshot(false) writes null placeholders for the growing members, and lend supplies those
    // members instead of copies.
    auto finishing = journal->finish(finalStatus, snapshot(false), std::vector<std::string>(), lend(*journal));
    // The awaited result carries a failure instead of raising it, so a failed finish becomes a
    // warning and the journal is still handed back to the logger.
    auto settledTask = settled(std::move(finishing));
    const auto finished = co_await std::move(settledTask);
    if (!guard) {
        co_return;
    }
    if (!finished) {
        checkpointFailed(finished.failure);
    }
    m_logger.finishTest(journal);
}

void ScanController::recordFailure(std::exception_ptr error, std::optional<std::string> stackTrace) {
    ErrorRecord record = errorRecord(error);
    // The text and the stack trace are redacted before they are kept in state or written to the
    // log.
    record.text = redactDiagnosticText(record.text);
    m_state.error = std::move(record);
    m_state.errorType = errorTypeName(error);
    m_state.stackTrace = stackTrace ? std::optional(redactDiagnosticText(*stackTrace)) : std::nullopt;
    // test_id is null when no journal is open.
    const Json data{{"test_id", m_journal ? Json(m_journal->testId()) : Json(nullptr)}};
    m_logger.write(LogLevel::error, "Diagnostic attempt failed", data, error, m_state.stackTrace);
}

void ScanController::log(std::string_view line) {
    // The same redacted, cut excerpt goes both to the journal and to the on-screen list.
    std::string text = redactedExcerpt(line, kLoggedLineBytes);
    writeToJournal([&text](DiagnosticJournal& journal) { journal.logRedacted(text); });
    m_state.logLines.push_back(std::move(text));
    // Drops the oldest lines beyond kLogLineLimit (1500), so the list keeps the newest.
    while (m_state.logLines.size() > kLogLineLimit) {
        m_state.logLines.pop_front();
    }
    notifyListeners();
}

void ScanController::cancel() {
    // Repeated calls do nothing until clear or a new discovery resets cancelled.
    if (m_state.cancelled) {
        return;
    }
    m_state.cancelled = true;
    m_state.status = "Stopping";
    // The brand readout is asked to stop its service (with false here, true in dispose) before the
    // running work is woken.
    if (m_brand) {
        m_brand->stopService(false);
    }
    stopRunningWork();
    notifyListeners();
}

void ScanController::stopRunningWork() {
    if (m_discoveryCancel) {
        m_discoveryCancel->fire();
    }
    if (m_client) {
        m_client->cancel();
    }
    if (m_brand) {
        m_brand->stopReads();
    }
    if (m_runCancel) {
        m_runCancel->fire();
    }
}

void ScanController::clear() {
    // Ignored while busy, so a running operation's state is never wiped under it.
    if (m_state.busy) {
        return;
    }
    m_state.decoded = Json::object();
    m_state.responses = Json::array();
    // The lent counters return to zero with their arrays, so the next checkpoint lends the members
    // from the start.
    m_responsesAsLent = 0;
    m_responseTexts.clear();
    m_state.logLines.clear();
    m_state.warnings.clear();
    m_state.observations = Json::array();
    m_observationsAsLent = 0;
    resetBrandRecords();
    m_state.totalReads = 0;
    m_state.completedReads = 0;
    m_state.error.reset();
    m_state.traceFile.reset();
    m_state.stackTrace.reset();
    m_state.errorType.reset();
    m_state.connectionPhase.reset();
    m_state.status = "Ready";
    m_state.authorizing = false;
    m_state.cancelled = false;
    m_state.connectionEstablished = false;
    m_state.connectionAttempt = 0;
    m_brand.reset();
    m_brandHost.reset();
    // An unfinished journal is kept, so finishAttempt or beginTest can still close it.
    if (m_journal && m_journal->isFinished()) {
        m_journal.reset();
    }
    notifyListeners();
}

void ScanController::resetBrandRecords() {
    m_company = CompanyRecord{};
    m_finalDecoding.reset();
}

void ScanController::dispose() {
    // Setting disposed first silences notifyListeners from then on; every slot connected to
    // changed is then disconnected.
    m_state.disposed = true;
    if (m_brand) {
        m_brand->stopService(true);
    }
    stopRunningWork();
    disconnect(this, &ScanController::changed, nullptr, nullptr);
}

QCoro::Task<std::vector<DoipVehicle>> ScanController::discover(std::vector<std::string> targets, std::string sourceIp,
                                                               int port, int protocolVersion) {
    if (m_state.busy) {
        throw StateError(kOperationRunning);
    }
    const QPointer<ScanController> guard(this);
    // Discovery opens and later finishes a journal of its own only when none is open; inside an
    // attempt it writes into that attempt's journal and leaves it open.
    const bool ownsJournal = !m_journal || m_journal->isFinished();
    if (ownsJournal) {
        Json metadata = Json::object();
        metadata["sourceIp"] = sourceIp;
        metadata["kind"] = std::string("discovery");
        auto beginTestTask = beginTest(std::move(metadata));
        co_await std::move(beginTestTask);
        if (!guard) {
            co_return std::vector<DoipVehicle>();
        }
    }
    m_state.busy = true;
    m_state.cancelled = false;
    // Each discovery gets a fresh cancel signal, which cancel fires through stopRunningWork.
    m_discoveryCancel = CancelSignal();
    m_state.error.reset();
    m_state.status = "Finding vehicle";
    notifyListeners();

    std::vector<DoipVehicle> replies;
    std::exception_ptr failure;
    try {
        // The discovery is given a timeout of 4.0 seconds.
        auto discovererTask = m_discoverer(*m_discoveryCancel, std::move(targets), logSink(), std::move(sourceIp), port,
                                           protocolVersion, DoipSeconds(4.0));
        auto found = co_await std::move(discovererTask);
        replies = std::move(found);
        if (!guard) {
            co_return replies;
        }
        // The replies are journaled both as an event and in a checkpoint; a failure of these
        // writes is caught below like a failure of the discovery itself.
        if (m_journal) {
            Json list = Json::array();
            for (const auto& reply : replies) {
                list.push_back(reply.toJson());
            }
            m_journal->event(std::string("discovery_result"), list);
            Json extra = Json::object();
            extra["discovery"] = list;
            auto checkpointTask = m_journal->checkpoint(std::move(extra));
            co_await std::move(checkpointTask);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // With the controller gone, a failure is still raised to the caller, but nothing is recorded.
    if (!guard) {
        if (failure) {
            std::rethrow_exception(failure);
        }
        co_return replies;
    }
    if (failure) {
        recordFailure(failure);
    }
    m_state.busy = false;
    m_discoveryCancel.reset();
    m_state.status = m_state.cancelled ? "Discovery cancelled" : "Ready";
    if (ownsJournal) {
        // A clean finish is split by outcome: no replies give discovery_empty, any reply gives
        // discovery_complete.
        std::string status = attemptStatus(m_state.cancelled, failure != nullptr);
        if (status == "complete") {
            status = replies.empty() ? "discovery_empty" : "discovery_complete";
        }
        auto finishAttemptTask = finishAttempt(status);
        co_await std::move(finishAttemptTask);
        if (!guard) {
            co_return replies;
        }
    }
    notifyListeners();
    // The failure is raised only after the state is reset and the journal is finished.
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return replies;
}

Json ScanController::snapshot() const {
    return snapshot(true);
}

std::vector<CaptureLoan> ScanController::lend(const DiagnosticJournal& journal) {
    // Each loan carries how many leading entries were already lent to this same journal (0 for
    // another journal); the current sizes are then stored for the next call.
    const bool sameJournal = m_lentTo == &journal;
    std::vector<CaptureLoan> loans{{"decoded", m_state.decoded},
                                   {"observations", m_state.observations, sameJournal ? m_observationsAsLent : 0},
                                   {"responses", m_state.responses, sameJournal ? m_responsesAsLent : 0, nullptr,
                                    m_responseTexts, m_responseTextsGeneration}};
    m_lentTo = &journal;
    m_observationsAsLent = m_state.observations.size();
    m_responsesAsLent = m_state.responses.size();
    return loans;
}

QCoro::Task<> ScanController::checkpoint(DiagnosticJournal& journal) {
    // The capture's text is made before this returns: from here on the lent values may change.
    return journal.checkpoint(snapshot(false), lend(journal));
}

Json ScanController::snapshot(bool copyGrownMembers) const {
    // Placeholders keep the order of the members that a checkpoint lends.
    const auto grown = [copyGrownMembers](const Json& member) { return copyGrownMembers ? member : Json(); };
    // Keys are written in a fixed order that the checkpoint relies on; kSnapshotMembers counts
    // every key that can appear.
    Json snapshot = objectWithRoomFor(kSnapshotMembers);
    snapshot["connection_attempt"] = m_state.connectionAttempt;
    // A live client's startup phase takes precedence over the stored phase.
    snapshot["connection_phase"] = m_client ? Json(phaseName(m_client->startupPhase()))
                                            : nullable(m_state.connectionPhase);
    // The expected VIN is taken from the journal's capture and is an empty string when there is no
    // journal or the value is missing or null.
    Json expectedVin = "";
    if (m_journal) {
        const auto& capture = m_journal->capture();
        if (const auto found = capture.find("expectedVin"); found != capture.end() && !found->is_null()) {
            expectedVin = *found;
        }
    }
    snapshot["expectedVin"] = expectedVin;
    snapshot["cancelled"] = m_state.cancelled;
    snapshot["connection_established"] = m_state.connectionEstablished;
    snapshot["error"] = m_state.error ? Json(m_state.error->text) : Json(nullptr);
    snapshot["error_type"] = nullable(m_state.errorType);
    snapshot["stack_trace"] = nullable(m_state.stackTrace);
    snapshot["decoded"] = grown(m_state.decoded);
    // The two brand members are written only when set, so a snapshot has between 15 and 17 keys.
    if (m_finalDecoding) {
        snapshot["mercedesFinalDecoding"] = *m_finalDecoding;
    }
    snapshot["observations"] = grown(m_state.observations);
    snapshot["warnings"] = m_state.warnings;
    if (!m_company.authorization.empty()) {
        snapshot["mercedesCompanyAuthorization"] = m_company.authorization;
    }
    snapshot["responses"] = grown(m_state.responses);
    snapshot["completed_reads"] = m_state.completedReads;
    snapshot["total_reads"] = m_state.totalReads;
    snapshot["traceFile"] = m_state.traceFile ? Json(m_state.traceFile->string()) : Json(nullptr);
    return snapshot;
}

bool ScanController::hasBatteryValues() const {
    return hasBatteryFields(m_state.decoded);
}

bool ScanController::hasPositiveReads() const {
    for (const auto& record : m_state.responses) {
        // True as soon as one response record has positive equal to true; a record without the key
        // counts as false.
        if (record.value("positive", false) == true) {
            return true;
        }
    }
    return false;
}

Json ScanController::testMetadata() const {
    return m_journal ? m_journal->metadata() : Json::object();
}

} // namespace kelvara
