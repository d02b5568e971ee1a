#pragma once

// What a run lends its brand's steps; only the controller's own sources include it.

#include "session/scan_controller.h"

#include <algorithm>
#include <string>

namespace kelvara {

class ScanController::BrandHost final : public ReadoutHost, public MercedesCompanyRecorder {
public:
    BrandHost(ScanController& controller, std::string operatorVin, DoipConnectionOptions options,
              DiagnosticProfile profile)
        : m_controller(controller), m_operatorVin(std::move(operatorVin)), m_options(std::move(options)),
          m_profile(profile) {}

    /// The run's options once its vehicle certificate pin is known.
    void setConnectionOptions(DoipConnectionOptions options) { m_options = std::move(options); }

    void log(std::string_view line) override { m_controller.log(line); }
    LogSink logSink() override { return m_controller.logSink(); }
    void setStatus(std::string status) override { m_controller.m_state.status = std::move(status); }
    void notify() override { m_controller.notifyListeners(); }
    void addWarning(std::string text) override { m_controller.addWarning(std::move(text)); }
    void addObservation(Json observation) override;
    void setAuthorizing(bool authorizing) override { m_controller.m_state.authorizing = authorizing; }
    bool isCancelled() const override { return m_controller.m_state.cancelled; }
    UtcTime now() const override { return m_controller.m_clock->utcNow(); }

    std::size_t keepResponse(Json record, std::string_view event) override;
    Json& response(std::size_t index) override {
        // The caller may change it: the next checkpoint compares it again.
        m_controller.m_responsesAsLent = std::min(m_controller.m_responsesAsLent, index);
        if (index < m_controller.m_responseTexts.size()) {
            m_controller.m_responseTexts[index].clear();
        }
        return m_controller.m_state.responses[index];
    }
    const Json& responses() const override { return m_controller.m_state.responses; }
    bool journalEvent(std::string_view event, Json data) override;
    std::string testId() const override;
    void storageFailed(std::string text) override;
    [[nodiscard]] QCoro::Task<> checkpoint() override;
    void publishFinalDecoding(Json finalDecoding, const Json& fields) override;

    void mergeCompanyAuthorization(const Json& details) override;
    void setCompanyError(std::string message) override { m_controller.m_company.error = std::move(message); }
    void companyFailed(const MercedesCompanyException& failure) override;

    const std::string& operatorVin() const override { return m_operatorVin; }
    const DoipConnectionOptions& connectionOptions() const override { return m_options; }
    std::shared_ptr<DoipClient> client() const override { return m_controller.m_client; }
    void setClient(std::shared_ptr<DoipClient> client) override { m_controller.m_client = std::move(client); }
    [[nodiscard]] QCoro::Task<std::shared_ptr<DoipClient>> reconnect(std::string vin) override;
    std::shared_ptr<DoipClient> makeClient(const DoipConnectionOptions& options) override;
    [[nodiscard]] QCoro::Task<std::vector<DoipVehicle>> discover(std::vector<std::string> targets, std::string sourceIp,
                                                                 int port, int protocolVersion,
                                                                 DoipSeconds timeout) override;

private:
    ScanController& m_controller;
    std::string m_operatorVin;
    DoipConnectionOptions m_options;
    DiagnosticProfile m_profile;
};

} // namespace kelvara
