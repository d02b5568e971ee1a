#include "session/scan_controller.h"

#include "core/async.h"
#include "core/error.h"
#include "core/text.h"
#include "protocol/network/network_inventory.h"
#include "platform/ipv4_text.h"
#include "brands/response_record.h"

#include <QPointer>

#include <sstream>

namespace kelvara {

namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr const char* kDeadlineExpired = "Vehicle connection startup deadline expired.";
constexpr int kDiscoveryPort = 13400;

/// The vehicle at the selected address answered with another VIN than the one expected.
class StartupVinMismatch : public DoipException {
public:
    StartupVinMismatch()
        : DoipException("Vehicle VIN does not match the selected vehicle.", ErrorReason::vinMismatch) {}
};

/// Holds the client for as long as its connect runs, so an attempt that lost its race can
/// still be ended by closing the client, whatever became of the controller.
[[nodiscard]] QCoro::Task<> connectHolding(std::shared_ptr<DoipClient> client) {
    auto connectTask = client->connect();
    co_await std::move(connectTask);
}

bool isRetryable(DoipStartupPhase phase, const std::exception_ptr& error) {
    if (phase != DoipStartupPhase::tcp) {
        return false;
    }
    try {
        std::rethrow_exception(error);
    } catch (const SocketError&) {
        return true;
    } catch (const TimeoutError&) {
        return true;
    } catch (...) {
        return false;
    }
}

bool skipsReadiness(const std::string& source) {
    return source.empty() || isLoopbackAddress(source);
}

} // namespace

microseconds ScanController::remainingBudget(microseconds startedAt) const {
    return duration_cast<microseconds>(m_startupPolicy.startupBudget) - (m_clock->monotonicNow() - startedAt);
}

QCoro::Task<std::shared_ptr<DoipClient>>
ScanController::connectWithRetry(DoipConnectionOptions options, DiagnosticProfile profile, std::string expectedVin) {
    const QPointer<ScanController> guard(this);
    if (!m_runCancel) {
        // A start-up outside a run still has to answer the stop request.
        m_runCancel = CancelSignal();
    }
    StartupCancellation cancellation(*m_runCancel, *m_clock);
    const microseconds startedAt = m_clock->monotonicNow();
    const int attempts = m_startupPolicy.connectAttempts;
    for (int attempt = 1;; ++attempt) {
        auto checkTask = cancellation.check();
        co_await std::move(checkTask);
        if (!guard) {
            throw VehicleStartupCancelled();
        }
        const microseconds remaining = remainingBudget(startedAt);
        if (remaining <= microseconds::zero()) {
            throw TimeoutError(duration_cast<microseconds>(m_startupPolicy.startupBudget), kDeadlineExpired);
        }
        m_state.connectionAttempt = attempt;
        m_state.status = "Connecting to vehicle (" + std::to_string(attempt) + "/" + std::to_string(attempts) + ")";
        notifyListeners();
        auto client = m_clientFactory(options, logSink());
        m_client = client;
        log("Startup connection attempt " + std::to_string(attempt) + "/" + std::to_string(attempts) +
            "; budget_remaining_ms=" + std::to_string(remaining.count() / 1000));

        auto connecting = cancellation.run(connectHolding(client), duration_cast<milliseconds>(remaining),
                                           kDeadlineExpired);
        auto settledTask = settled(std::move(connecting));
        const auto connected = co_await std::move(settledTask);
        const std::exception_ptr failure = connected.failure;
        if (!guard) {
            // Nothing may resume into a destroyed controller; the client still ends its connect.
            detach(client->close());
            throw VehicleStartupCancelled();
        }
        if (!failure) {
            m_state.connectionPhase = phaseName(client->startupPhase());
            log("Startup complete: routing active after " + std::to_string(attempt) + " connection attempt(s).");
            co_return client;
        }

        const DoipStartupPhase phase = client->startupPhase();
        m_state.connectionPhase = phaseName(phase);
        auto closeTask = client->close();
        co_await std::move(closeTask);
        auto retryCheckTask = cancellation.check();
        co_await std::move(retryCheckTask);
        if (!guard) {
            throw VehicleStartupCancelled();
        }
        const bool retryable = isRetryable(phase, failure);
        log("Startup attempt " + std::to_string(attempt) + " failed in " + phaseName(phase) + ": " +
            errorText(failure) + "; retryable=" + (retryable ? "true" : "false"));
        if (!retryable || attempt >= attempts ||
            remainingBudget(startedAt) <= duration_cast<microseconds>(m_startupPolicy.retryPause)) {
            std::rethrow_exception(failure);
        }
        m_state.status = "Waiting for vehicle connection";
        notifyListeners();
        auto pauseTask = cancellation.pause(m_startupPolicy.retryPause);
        co_await std::move(pauseTask);
        if (!guard) {
            throw VehicleStartupCancelled();
        }
        auto identifyReadinessTask = identifyReadiness(options, profile, expectedVin, cancellation, startedAt);
        co_await std::move(identifyReadinessTask);
        if (!guard) {
            throw VehicleStartupCancelled();
        }
    }
}

QCoro::Task<> ScanController::identifyReadiness(DoipConnectionOptions options, DiagnosticProfile profile,
                                                std::string expectedVin, StartupCancellation& cancellation,
                                                microseconds startedAt) {
    const QPointer<ScanController> guard(this);
    auto checkTask = cancellation.check();
    co_await std::move(checkTask);
    if (!guard) {
        throw VehicleStartupCancelled();
    }
    const std::string source = options.sourceIp;
    if (skipsReadiness(source)) {
        co_return;
    }
    m_state.status = "Checking vehicle readiness";
    notifyListeners();
    log("Startup readiness identification; source=" + source + "; reference=" + options.vehicleIp);

    std::exception_ptr failure;
    try {
        const microseconds remaining = remainingBudget(startedAt);
        const auto limit = std::max(milliseconds::zero(),
                                    remaining >= duration_cast<microseconds>(m_startupPolicy.readinessTimeout)
                                        ? m_startupPolicy.readinessTimeout
                                        : duration_cast<milliseconds>(remaining));
        std::vector<std::string> targets(1, "255.255.255.255");
        targets.push_back(options.vehicleIp);
        const Json network = profile.network();
        if (const auto mask = network.find("subnetMask"); mask != network.end() && !mask->is_null()) {
            if (!mask->is_string()) {
                throw FormatError("Invalid subnet mask");
            }
            targets.push_back(NetworkInventory::broadcastAddress(source, mask->get<std::string>()));
        }
        auto discovery = m_discoverer(m_runCancel.value_or(CancelSignal()), std::move(targets), logSink(), source,
                                      kDiscoveryPort, options.protocolVersion, DoipSeconds(limit));
        auto runTask = cancellation.run(std::move(discovery), limit, "Readiness identification timed out.");
        const auto replies = co_await std::move(runTask);
        if (!guard) {
            co_return;
        }
        if (replies.empty()) {
            throw DoipException("No vehicle answered the identification.");
        }
        const bool checkVin = isValidVin(expectedVin);
        std::string seen;
        bool mismatch = false;
        for (const auto& reply : replies) {
            if (checkVin && reply.ip == options.vehicleIp && isValidVin(reply.vin) &&
                toUpperAscii(reply.vin) != toUpperAscii(trimmed(expectedVin))) {
                mismatch = true;
            }
            seen += (seen.empty() ? "" : "; ") + reply.ip + " VIN=" + reply.vin +
                    " entity=" + logHex(reply.logicalAddress);
        }
        if (mismatch) {
            throw StartupVinMismatch();
        }
        log("Startup readiness replies: " + seen);
    } catch (const VehicleStartupCancelled&) {
        throw;
    } catch (const StartupVinMismatch&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && guard) {
        log("Readiness identification unavailable: " + errorText(failure) + "; retaining the selected endpoint.");
    }
}

} // namespace kelvara
