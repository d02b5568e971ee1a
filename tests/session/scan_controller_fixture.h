#pragma once

// Header only: it needs the services library, which only the services tests link.

#include "core/deferred.h"
#include "core/paths.h"
#include "protocol/doip/doip_client.h"
#include "journal/logger_service.h"
#include "session/scan_controller.h"
#include "kit/manual_clock.h"
#include "kit/run_sync.h"
#include "kit/temp_dir.h"

#include <QTcpServer>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvara::test {

/// One call of the scripted vehicle identification.
struct DiscoveryCall {
    std::vector<std::string> destinations{};
    std::string sourceIp{};
    int port{0};
    int protocolVersion{0};
    DoipSeconds timeout{0.0};
};

/// A vehicle identification that answers from a script: every call returns `replies` (or raises
/// `failure`), or, with `waitForCancel`, waits until its cancel signal fires; with `gate`, it
/// answers once the gate is resolved, whatever its cancel signal does.
struct ScriptedDiscovery {
    std::vector<DoipVehicle> replies{};
    std::exception_ptr failure{};
    bool waitForCancel{false};
    std::optional<Deferred<>> gate{};
    std::vector<DiscoveryCall> calls{};
    std::vector<std::string>* events{nullptr};
    std::function<void()> onCall{};

    static QCoro::Task<std::vector<DoipVehicle>> answer(ScriptedDiscovery* script, CancelSignal cancel) {
        if (script->waitForCancel) {
            auto subscription = cancel.onFire([script] {
                if (script->events) {
                    script->events->push_back("discovery cancel");
                }
            });
            co_await cancel;
            throw DoipException("Vehicle discovery cancelled.");
        }
        if (script->gate) {
            const Deferred<> gate = *script->gate;
            co_await gate;
        }
        if (script->failure) {
            std::rethrow_exception(script->failure);
        }
        co_return script->replies;
    }

    VehicleDiscoverer discoverer() {
        return [this](CancelSignal cancel, std::vector<std::string> destinations, LogSink, std::string sourceIp,
                      int port, int protocolVersion, DoipSeconds timeout) {
            calls.push_back({std::move(destinations), std::move(sourceIp), port, protocolVersion, timeout});
            if (onCall) {
                onCall();
            }
            return answer(this, std::move(cancel));
        };
    }
};

inline DoipVehicle vehicleReply(std::string ip, std::string vin, int logicalAddress = 0x1059) {
    DoipVehicle vehicle;
    vehicle.ip = std::move(ip);
    vehicle.port = 13400;
    vehicle.vin = std::move(vin);
    vehicle.logicalAddress = logicalAddress;
    return vehicle;
}

/// A loopback port that nobody listens on: a connect to it is refused at once.
inline quint16 closedLoopbackPort() {
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0)) {
        throw std::runtime_error("no free loopback port");
    }
    const quint16 port = server.serverPort();
    server.close();
    return port;
}

/// A logger on a temporary support folder, a controller on a manual clock, and the status
/// texts the controller showed, in order, each once per change.
class ScanControllerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        overrideApplicationSupportFolder(m_dir.path());
        runSync(m_logger.initialize());
        m_controller = std::make_unique<ScanController>(m_logger, m_credentialsFactory);
        m_controller->setClock(m_clock);
        m_controller->setDiscoverer(m_discovery.discoverer());
        QObject::connect(m_controller.get(), &ScanController::changed, [this] {
            ++m_notifications;
            const std::string& status = m_controller->state().status;
            if (m_statuses.empty() || m_statuses.back() != status) {
                m_statuses.push_back(status);
            }
        });
    }

    void TearDown() override {
        m_controller.reset();
        spinEventLoop();
        clearApplicationSupportFolderOverride();
    }

    /// Runs `task` to its end. Whenever the controller pauses before a new connection attempt,
    /// `onPause` runs (by default: the pause elapses on the manual clock).
    template <typename T>
    T drive(QCoro::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        Deferred<T> outcome;
        (void)kelvara::detail::settleFrom(std::move(task), outcome);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!outcome.isSettled()) {
            if (std::chrono::steady_clock::now() > deadline) {
                throw std::runtime_error("the task did not finish in time");
            }
            spinEventLoop(std::chrono::milliseconds(1));
            if (m_controller->state().status == "Waiting for vehicle connection" && m_clock.sleepers() == 1) {
                if (onPause) {
                    onPause();
                } else {
                    m_clock.advance(m_controller->startupPolicy().retryPause);
                }
            }
        }
        return outcome.result();
    }

    template <typename T>
    std::string driveError(QCoro::Task<T> task) {
        try {
            drive(std::move(task));
        } catch (const std::exception& failure) {
            return failure.what();
        }
        return "(no failure)";
    }

    /// Clients that reach `simulatorOptions`, after `refusals` refused attempts.
    void connectAfterRefusals(int refusals, DoipConnectionOptions simulatorOptions) {
        m_controller->setClientFactory([this, refusals, simulatorOptions](DoipConnectionOptions, LogSink log) {
            DoipConnectionOptions options = simulatorOptions;
            if (m_clientsMade++ < refusals) {
                options.tcpPort = closedLoopbackPort();
            }
            if (beforeAttempt) {
                beforeAttempt(m_clientsMade);
            }
            return std::make_shared<DoipClient>(options, std::move(log));
        });
    }

    bool logged(const std::string& text) const {
        for (const auto& line : m_controller->state().logLines) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    TempDir m_dir;
    LoggerService m_logger;
    ManualClock m_clock;
    ScriptedDiscovery m_discovery;
    /// Set before SetUp runs: how the controller makes company credentials.
    CompanyCredentialsFactory m_credentialsFactory{};
    std::unique_ptr<ScanController> m_controller;
    std::vector<std::string> m_statuses;
    int m_notifications{0};
    int m_clientsMade{0};
    std::function<void()> onPause;
    std::function<void(int attempt)> beforeAttempt;
};

} // namespace kelvara::test
