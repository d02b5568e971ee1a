#pragma once

#include "core/async.h"
#include "core/json.h"
#include "models/mercedes_authentication_types.h"
#include "models/mercedes_company_context.h"
#include "models/mercedes_credentials.h"
#include "brands/brand_readout.h"
#include "brands/mercedes/mercedes_authentication_result.h"
#include "brands/mercedes/mercedes_company_recorder.h"
#include "brands/mercedes/mercedes_decode_result.h"
#include "brands/mercedes/mercedes_readout_plan.h"
#include "brands/mercedes/mercedes_readout_runner.h"
#include "brands/mercedes/mercedes_scan_decoder.h"

#include <QByteArray>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kelvara {

/// Makes the company authorization client of one run.
using CompanyCredentialsFactory =
    std::function<std::shared_ptr<MercedesCompanyAuthorization>(MercedesCompanyContext context)>;
/// Loads the supplemental readout plan of a Mercedes-Benz run.
using ReadoutPlanLoader = std::function<QCoro::Task<MercedesReadoutPlan>()>;

/// The readout plan in `file`, parsed, with the SHA-256 of the file's bytes as stored.
/// FormatError when it is not JSON or not a plan (`MercedesReadoutPlan::fromJson`).
[[nodiscard]] QCoro::Task<MercedesReadoutPlan> loadMercedesReadoutPlan(std::filesystem::path file);

/// The Mercedes-Benz steps of a run: the battery controller authorization through the company
/// service, the supplemental readout plan, and the final decoding of the whole test.
class MercedesReadout final : public BrandReadout {
public:
    static constexpr const char* kBrand = "Mercedes-Benz";
    static constexpr int kBatteryController = MercedesReadoutRunner::kBatteryController;

    MercedesReadout(const DiagnosticProfile& profile, ReadoutHost& host, MercedesCompanyRecorder& company,
                    CompanyCredentialsFactory credentialsFactory, ReadoutPlanLoader readoutPlanLoader);
    MercedesReadout(const MercedesReadout&) = delete;
    MercedesReadout& operator=(const MercedesReadout&) = delete;

    void beforeRead() override;
    [[nodiscard]] QCoro::Task<Next> onReply(const ReadPlanEntry& read, DoipReadResult& reply,
                                            std::size_t& recordIndex) override;
    Json decode(const ReadPlanEntry& read, const DoipReadResult& reply, std::size_t recordIndex) override;
    bool publishesEachRead() const override { return false; }
    bool keepsReadoutAfter(const ReadPlanEntry& read, const std::exception_ptr& failure) override;
    [[nodiscard]] QCoro::Task<> afterReads(const std::vector<ReadPlanEntry>& plan) override;
    [[nodiscard]] QCoro::Task<> finish(bool runSucceeded) override;
    void stopService(bool closing) override;
    void stopReads() override;

    /// The company authorization of this run, from its reservation until the run's end.
    const std::shared_ptr<MercedesCompanyAuthorization>& credentials() const { return m_credentials; }
    /// The supplemental readout plan's runner, once the plan ran.
    const std::shared_ptr<MercedesReadoutRunner>& readoutRunner() const { return m_readoutRunner; }

private:
    /// The plan runs once the battery controller's VIN and identity are known.
    bool planPending() const;
    [[nodiscard]] QCoro::Task<> collectReadouts();
    /// Reconnects after the readout plan ended the test's connection and checks that the same
    /// battery controller answers.
    [[nodiscard]] QCoro::Task<> reconnectToSameBatteryController();
    /// `read`, `reply` and `recordIndex` are those `onReply` lends, locals of the read loop that awaits it.
    [[nodiscard]] QCoro::Task<Next> authorizeBatteryAccess(const ReadPlanEntry& read, DoipReadResult& reply,
                                                           std::size_t& recordIndex);
    /// The company credentials of this run with an active job; they are the run's from the start.
    [[nodiscard]] QCoro::Task<std::shared_ptr<MercedesCompanyAuthorization>> reserveCompanyJob(std::string vin,
                                                                                               std::string family);
    [[nodiscard]] QCoro::Task<MercedesAuthenticationResult>
    authenticateBatteryController(std::shared_ptr<MercedesCompanyAuthorization> credentials,
                                  std::shared_ptr<DoipClient> client, QByteArray identity, std::string family,
                                  std::string vin);
    void recordAuthentication(const MercedesAuthenticationResult& result);
    Next authorizationFailed(const std::exception_ptr& failure, const std::shared_ptr<DoipClient>& inUse);
    std::shared_ptr<MercedesCompanyAuthorization> makeCompanyCredentials(const std::string& vin,
                                                                         const std::string& family);
    std::shared_ptr<MercedesReadoutRunner> makeReadoutRunner(MercedesReadoutPlan plan, std::string family);
    void recordCompanyEvent(const Json& event);
    void companyLeaseLost(const MercedesCompanyException& failure);
    void finalize();
    bool companyProofAccepted() const;

    ReadoutHost& m_host;
    MercedesCompanyRecorder& m_company;
    DiagnosticProfile m_profile;
    CompanyCredentialsFactory m_credentialsFactory;
    ReadoutPlanLoader m_readoutPlanLoader;

    MercedesScanDecoder m_scanDecoder;
    std::optional<MercedesDecodeResult> m_finalResult{};
    bool m_authenticationAttempted{false};
    /// The battery access state that the final fields carry as `mercedes_access`.
    Json m_accessState = Json{{"status", "notRequested"}, {"optional", true}};
    /// The profile's `mercedesReadouts`: `enabled`, `platform`, `planSha256`.
    Json m_readoutConfig = Json::object();
    std::optional<std::string> m_bmsVin{};
    /// The whole positive F100 reply of the battery controller (62 F1 00 included).
    std::optional<QByteArray> m_bmsIdentityReply{};
    bool m_readoutPlanDone{false};
    /// A company event could not be saved; the user is told once.
    bool m_companyHistoryLost{false};
    std::shared_ptr<MercedesCompanyAuthorization> m_credentials;
    std::shared_ptr<MercedesReadoutRunner> m_readoutRunner;
    /// Last: callbacks and resumed steps test it before they touch anything else.
    Lifetime m_lifetime;
};

} // namespace kelvara
