#pragma once

#include "core/json.h"
#include "core/log_sink.h"
#include "protocol/doip/doip_connection_options.h"
#include "protocol/doip/doip_records.h"
#include "brands/mercedes/mercedes_bms_authenticator.h"
#include "brands/mercedes/mercedes_readout_decoder.h"
#include "brands/mercedes/mercedes_readout_plan.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kelvara {

class DoipClient;

/// Carries out the supplemental readout plan of one Mercedes-Benz test: for each group that
/// applies to the platform and battery controller family it finds a connection to the group's
/// gateway, confirms the unit and the VIN, reads the unit's rules and decodes them. Every read
/// and every skipped group becomes a record; a group that cannot be read never fails the test.
/// Battery controller DIDs refused for lack of authentication are kept for a re-read afterwards.
///
/// Made shared (`std::make_shared`): `run` and `readRemainingAuthenticatedBms` each keep a share
/// of the runner across their waits, and the coroutines they await take the group by value and
/// the connection by reference to the client whose share `runGroup` holds. They run on the event
/// loop, one group, one connection and one request at a time.
class MercedesReadoutRunner : public std::enable_shared_from_this<MercedesReadoutRunner> {
public:
    using Discover = std::function<QCoro::Task<std::vector<DoipVehicle>>()>;
    using MakeClient = std::function<std::shared_ptr<DoipClient>(const DoipConnectionOptions& options)>;
    using Record = std::function<void(const Json& record)>;
    using OnValues = std::function<void(const MercedesReadoutValues& values)>;
    /// A vehicle certificate policy for the same pin store and VIN with another gateway address.
    using PolicyForGateway =
        std::function<std::shared_ptr<const DoipTlsPolicy>(const DoipTlsPolicy& policy, std::uint16_t gateway)>;

    static constexpr int kBatteryController = 0x1061;
    static constexpr std::chrono::milliseconds kReadDeadline{2000};

    MercedesReadoutRunner(MercedesReadoutPlan plan, std::string platform, std::string bmsFamily, std::string vin,
                          std::shared_ptr<DoipClient> client, DoipConnectionOptions options, Discover discover,
                          MakeClient makeClient, std::function<bool()> isCancelled, Record record, OnValues onValues,
                          LogSink log);

    /// Reads or skips every applicable group, or stops when the test is stopped.
    [[nodiscard]] QCoro::Task<> run();
    /// Re-reads the denied battery controller DIDs that are in `dids` on `client`.
    [[nodiscard]] QCoro::Task<> readRemainingAuthenticatedBms(std::set<std::string> dids);
    /// Cancels the connection in use, if any.
    void cancel();

    std::vector<MercedesReadoutValues> results() const;
    /// Decodes `data` by `rule`, keeps the values under module "/" DID and hands them on.
    MercedesReadoutValues accept(const MercedesReadRule& rule, QByteArrayView data);

    const std::shared_ptr<DoipClient>& client() const { return m_client; }
    /// The test's own connection after it reconnected.
    void setClient(std::shared_ptr<DoipClient> client) { m_client = std::move(client); }
    const std::shared_ptr<DoipClient>& activeClient() const { return m_activeClient; }
    const std::map<std::string, MercedesReadRule>& rulesByDid() const { return m_rulesByDid; }
    /// In the order the controller refused them.
    const std::vector<std::string>& deniedDids() const { return m_deniedDids; }
    void removeDeniedDid(const std::string& did);

    /// Test seams: the pin confirmation (default `DoipClient::confirmVehicleTls`) and the pin
    /// policy of a group connection (default: the test's store and VIN with the group's gateway).
    void setVehicleTlsConfirmer(VehicleTlsConfirmer confirmer) { m_confirmVehicleTls = std::move(confirmer); }
    void setPolicyForGateway(PolicyForGateway policyForGateway) { m_policyForGateway = std::move(policyForGateway); }
    /// The deadline of each read and of a group connection's connect and answers (2 s).
    void setReadDeadline(std::chrono::milliseconds deadline) { m_readDeadline = deadline; }

private:
    struct Endpoint {
        std::string ip{};
        int port{0};
        int protocolVersion{2};
    };
    enum class Next {
        nextGroup,
        stop
    };

    using Group = MercedesReadoutGroup;

    /// The gateway's endpoint for a group, none when the group is skipped or the test stopped.
    struct EndpointChoice {
        std::optional<Endpoint> endpoint{};
        bool stopped{false};
    };
    /// Built outside the coroutines, which write no braced initialisers.
    static EndpointChoice endpointAt(std::string ip, int port, int protocolVersion);
    static EndpointChoice noEndpoint(bool stopped);
    /// The connection that serves a group: the test's own when it reaches the group's gateway,
    /// else a new one the group owns (not yet connected), else none and what to do next.
    struct GroupConnection {
        Next next{Next::nextGroup};
        std::shared_ptr<DoipClient> client{};
        std::shared_ptr<DoipClient> owned{};
        bool ownConnectionUsed{false};
    };

    [[nodiscard]] QCoro::Task<GroupConnection> openGroupConnection(Group group);
    [[nodiscard]] QCoro::Task<Next> runGroup(Group group, GroupConnection opened);
    [[nodiscard]] QCoro::Task<EndpointChoice> chooseEndpoint(Group group);
    /// The unit's positive identification replies by DID text; stops after an F190 that does not
    /// confirm the test's VIN.
    [[nodiscard]] QCoro::Task<std::map<std::string, QByteArray>> readIdentity(Group group, DoipClient& connection);
    void recordTlsIdentity(const Group& group, const DoipClient& connection);
    [[nodiscard]] QCoro::Task<> readRules(Group group, DoipClient& connection, std::vector<MercedesReadRule> rules);
    DoipConnectionOptions groupOptions(const Group& group, const Endpoint& endpoint) const;

    void recordRead(const Group& group, const std::string& did, const DoipReadResult& read, bool identity,
                    const MercedesReadRule* rule);
    void skip(const Group& group, const std::string& reason, std::optional<std::string> detail = {});
    void addDenied(const std::string& did);
    [[nodiscard]] static QCoro::Task<> closeQuietly(std::shared_ptr<DoipClient> client);

    MercedesReadoutPlan m_plan;
    std::string m_platform;
    std::string m_bmsFamily;
    std::string m_vin;
    std::shared_ptr<DoipClient> m_client;
    DoipConnectionOptions m_options;
    Discover m_discover;
    MakeClient m_makeClient;
    std::function<bool()> m_isCancelled;
    Record m_record;
    OnValues m_onValues;
    LogSink m_log;

    std::map<std::string, MercedesReadRule> m_rulesByDid;
    std::vector<std::pair<std::string, MercedesReadoutValues>> m_valuesByKey;
    std::vector<std::string> m_deniedDids;
    std::shared_ptr<DoipClient> m_activeClient;

    std::optional<std::vector<DoipVehicle>> m_discovered;
    VehicleTlsConfirmer m_confirmVehicleTls = defaultVehicleTlsConfirmer();
    PolicyForGateway m_policyForGateway;
    std::chrono::milliseconds m_readDeadline{kReadDeadline};
};

} // namespace kelvara
