#include "brands/mercedes/mercedes_readout_runner.h"

#include "core/async.h"
#include "core/error.h"
#include "core/hex.h"
#include "core/scope_exit.h"
#include "core/text.h"
#include "core/utc_time.h"
#include "protocol/doip/doip_client.h"
#include "protocol/tls/vehicle_tls_policy.h"
#include "models/diagnostic_profile.h"

#include <algorithm>
#include <exception>

namespace kelvara {
namespace {

constexpr std::array<std::pair<int, const char*>, 3> kIdentityDids{
    {{0xF190, "F190"}, {0xF100, "F100"}, {0xF154, "F154"}}};

bool sameVinIgnoringCase(QByteArrayView bytes, const std::string& vin) {
    return toUpperAscii(std::string(bytes.data(), static_cast<std::size_t>(bytes.size()))) == toUpperAscii(vin);
}

/// The test's pin policy (same store and VIN) for another gateway; none for a policy of
/// another kind, which the caller then refuses.
std::shared_ptr<const DoipTlsPolicy> samePinsForGateway(const DoipTlsPolicy& policy, std::uint16_t gateway) {
    const auto* pins = dynamic_cast<const VehicleTlsPolicy*>(&policy);
    if (!pins) {
        return nullptr;
    }
    return std::make_shared<VehicleTlsPolicy>(pins->store(), pins->vin(), gateway);
}

} // namespace

MercedesReadoutRunner::MercedesReadoutRunner(MercedesReadoutPlan plan, std::string platform, std::string bmsFamily,
                                             std::string vin, std::shared_ptr<DoipClient> client,
                                             DoipConnectionOptions options, Discover discover, MakeClient makeClient,
                                             std::function<bool()> isCancelled, Record record, OnValues onValues,
                                             LogSink log)
    : m_plan(std::move(plan)), m_platform(std::move(platform)), m_bmsFamily(std::move(bmsFamily)),
      m_vin(std::move(vin)), m_client(std::move(client)), m_options(std::move(options)),
      m_discover(std::move(discover)), m_makeClient(std::move(makeClient)), m_isCancelled(std::move(isCancelled)),
      m_record(std::move(record)), m_onValues(std::move(onValues)), m_log(std::move(log)) {}

void MercedesReadoutRunner::cancel() {
    if (m_activeClient) {
        m_activeClient->cancel();
    }
}

std::vector<MercedesReadoutValues> MercedesReadoutRunner::results() const {
    std::vector<MercedesReadoutValues> values;
    values.reserve(m_valuesByKey.size());
    for (const auto& entry : m_valuesByKey) {
        values.push_back(entry.second);
    }
    return values;
}

MercedesReadoutValues MercedesReadoutRunner::accept(const MercedesReadRule& rule, QByteArrayView data) {
    MercedesReadoutValues values = MercedesReadoutDecoder::decode(rule, data);
    const std::string key = jsonText(rule.module) + "/" + rule.did;
    const auto found = std::find_if(m_valuesByKey.begin(), m_valuesByKey.end(),
                                    [&](const auto& entry) { return entry.first == key; });
    if (found == m_valuesByKey.end()) {
        m_valuesByKey.emplace_back(key, values);
    } else {
        found->second = values;
    }
    if (m_onValues) {
        m_onValues(values);
    }
    return values;
}

void MercedesReadoutRunner::removeDeniedDid(const std::string& did) {
    std::erase(m_deniedDids, did);
}

void MercedesReadoutRunner::addDenied(const std::string& did) {
    if (std::find(m_deniedDids.begin(), m_deniedDids.end(), did) == m_deniedDids.end()) {
        m_deniedDids.push_back(did);
    }
}

void MercedesReadoutRunner::recordRead(const Group& group, const std::string& did, const DoipReadResult& read,
                                       bool identity, const MercedesReadRule* rule) {
    Json record = Json::object();
    record["timestamp"] = formatIso8601(utcNow());
    record["supplemental"] = true;
    record["identity"] = identity;
    record["module"] = group.module;
    record["gateway"] = group.gateway;
    record["targetAddress"] = group.target;
    record["did"] = did;
    record["positive"] = read.positive;
    record["nrc"] = read.nrc ? Json(*read.nrc) : Json();
    record["pendingCount"] = read.pendingCount;
    record["uds"] = spacedHex(read.fullResponse);
    record["data"] = spacedHex(read.data);
    if (rule) {
        record["sourceRule"] = rule->json;
    }
    record["vehicleValidated"] = false;
    if (m_record) {
        m_record(record);
    }
}

void MercedesReadoutRunner::skip(const Group& group, const std::string& reason, std::optional<std::string> detail) {
    Json record = Json::object();
    record["timestamp"] = formatIso8601(utcNow());
    record["supplemental"] = true;
    record["module"] = group.module;
    record["gateway"] = group.gateway;
    record["targetAddress"] = group.target;
    record["status"] = "skipped";
    record["reason"] = reason;
    if (detail) {
        record["detail"] = *detail;
    }
    if (m_log) {
        m_log(group.name + ": " + reason);
    }
    if (m_record) {
        m_record(record);
    }
}

QCoro::Task<> MercedesReadoutRunner::closeQuietly(std::shared_ptr<DoipClient> client) {
    if (!client) {
        co_return;
    }
    try {
        auto closeTask = client->close();
        co_await std::move(closeTask);
    } catch (...) {
        // Closing is best effort: the connection is dropped either way.
    }
}

DoipConnectionOptions MercedesReadoutRunner::groupOptions(const Group& group, const Endpoint& endpoint) const {
    DoipConnectionOptions options = m_options;
    options.vehicleIp = endpoint.ip;
    options.tcpPort = endpoint.port;
    options.protocolVersion = endpoint.protocolVersion;
    options.udpPort = 13400;
    options.connectTimeout = m_readDeadline;
    options.responseTimeout = m_readDeadline;
    if (m_options.vehicleTlsPolicy) {
        // The pin belongs to the gateway the connection routes to; never connect without one.
        options.vehicleTlsPolicy = m_policyForGateway
                                       ? m_policyForGateway(*m_options.vehicleTlsPolicy, group.gatewayAddress)
                                       : samePinsForGateway(*m_options.vehicleTlsPolicy, group.gatewayAddress);
        if (!options.vehicleTlsPolicy) {
            throw StateError("The vehicle certificate policy cannot be applied to another gateway.");
        }
    }
    return options;
}

QCoro::Task<MercedesReadoutRunner::EndpointChoice> MercedesReadoutRunner::chooseEndpoint(Group group) {
    if (!m_discovered) {
        std::vector<DoipVehicle> found;
        if (m_discover) {
            auto discoverTask = m_discover();
            found = co_await std::move(discoverTask);
        }
        m_discovered = std::move(found);
    }
    if (m_isCancelled && m_isCancelled()) {
        m_activeClient.reset();
        co_return noEndpoint(true);
    }

    std::vector<const DoipVehicle*> candidates;
    std::vector<std::string> endpoints;
    bool foreignVin = false;
    for (const auto& vehicle : *m_discovered) {
        if (vehicle.logicalAddress != group.gatewayAddress) {
            continue;
        }
        if (toUpperAscii(vehicle.vin) == toUpperAscii(m_vin)) {
            candidates.push_back(&vehicle);
            const std::string endpoint = vehicle.ip + ":" + std::to_string(vehicle.port);
            if (std::find(endpoints.begin(), endpoints.end(), endpoint) == endpoints.end()) {
                endpoints.push_back(endpoint);
            }
        } else if (isValidVin(vehicle.vin)) {
            foreignVin = true;
        }
    }

    if (endpoints.size() == 1) {
        const DoipVehicle& chosen = *candidates.front();
        co_return endpointAt(chosen.ip, m_options.useTls ? m_options.tcpPort : chosen.port, chosen.protocolVersion);
    }
    if (endpoints.empty()) {
        // A hint is only a guess at the direct link's gateway: never when another vehicle
        // answers for this gateway, and only on the wired link-local network.
        if (!foreignVin && VehicleTlsPolicy::linkLocal(m_options.vehicleIp) &&
            VehicleTlsPolicy::linkLocal(m_options.sourceIp)) {
            std::vector<std::string> hints;
            for (const std::string& hint : group.endpointHints) {
                if (VehicleTlsPolicy::linkLocal(hint) && hint != m_options.sourceIp &&
                    std::find(hints.begin(), hints.end(), hint) == hints.end()) {
                    hints.push_back(hint);
                }
            }
            if (hints.size() == 1) {
                Json status = Json::object();
                status["supplemental"] = true;
                status["module"] = group.module;
                status["status"] = "endpointHintProbe";
                status["ip"] = hints.front();
                status["gateway"] = group.gateway;
                status["vinConfirmationRequired"] = true;
                if (m_record) {
                    m_record(status);
                }
                co_return endpointAt(hints.front(), m_options.tcpPort, m_options.protocolVersion);
            }
        }
        skip(group, "gatewayNotDiscoveredForThisVin");
    } else {
        skip(group, "ambiguousGateway");
    }
    m_activeClient.reset();
    co_return noEndpoint(false);
}

MercedesReadoutRunner::EndpointChoice MercedesReadoutRunner::endpointAt(std::string ip, int port, int protocolVersion) {
    return EndpointChoice{Endpoint{std::move(ip), port, protocolVersion}, false};
}

MercedesReadoutRunner::EndpointChoice MercedesReadoutRunner::noEndpoint(bool stopped) {
    return EndpointChoice{std::nullopt, stopped};
}

QCoro::Task<MercedesReadoutRunner::GroupConnection> MercedesReadoutRunner::openGroupConnection(Group group) {
    GroupConnection opened;
    if (m_client && m_client->routingGateway() == group.gatewayAddress && m_client->isActive()) {
        opened.client = m_client;
        opened.ownConnectionUsed = true;
        co_return opened;
    }
    auto choosing = chooseEndpoint(group);
    const EndpointChoice choice = co_await std::move(choosing);
    if (choice.stopped) {
        opened.next = Next::stop;
    }
    if (!choice.endpoint) {
        co_return opened;
    }
    const DoipConnectionOptions options = groupOptions(group, *choice.endpoint);
    opened.owned = m_makeClient(options);
    if (!opened.owned) {
        throw StateError("No connection could be made for the readout group.");
    }
    opened.client = opened.owned;
    co_return opened;
}

QCoro::Task<MercedesReadoutRunner::Next> MercedesReadoutRunner::runGroup(Group group, GroupConnection opened) {
    const std::shared_ptr<DoipClient> connection = opened.client;
    if (opened.owned) {
        m_activeClient = connection;
        auto connectTask = connection->connect();
        co_await std::move(connectTask);
        if (connection->routingGateway() != group.gatewayAddress) {
            skip(group, "routingGatewayMismatch");
            co_return Next::nextGroup;
        }
    }
    m_activeClient = connection;
    auto identifying = readIdentity(group, *connection);
    const std::map<std::string, QByteArray> held = co_await std::move(identifying);
    if (m_isCancelled && m_isCancelled()) {
        co_return Next::stop;
    }
    const auto f190 = held.find("F190");
    if (f190 == held.end() || f190->second.size() != 20 ||
        !sameVinIgnoringCase(QByteArrayView(f190->second).sliced(3), m_vin)) {
        skip(group, "ecuVinNotConfirmed");
        co_return Next::nextGroup;
    }

    const bool familyFallback = group.targetAddress == kBatteryController && group.bmsFamily == m_bmsFamily;
    std::vector<MercedesReadRule> rules = MercedesReadoutDecoder::select(group, held, familyFallback);
    if (rules.empty()) {
        skip(group, "unmatchedEcuIdentity");
        co_return Next::nextGroup;
    }

    // The pin is confirmed by the unit's own F100 answer; without one held the unit stays
    // unconfirmed and is not read (an empty answer would fail the pin on the test's connection).
    const auto f100 = held.find("F100");
    if (f100 == held.end()) {
        skip(group, "ecuVinNotConfirmed");
        co_return Next::nextGroup;
    }
    auto confirmVehicleTlsTask = m_confirmVehicleTls(*connection, m_vin, f100->second, group.targetAddress);
    co_await std::move(confirmVehicleTlsTask);
    recordTlsIdentity(group, *connection);
    auto reading = readRules(group, *connection, std::move(rules));
    co_await std::move(reading);
    co_return Next::nextGroup;
}

QCoro::Task<std::map<std::string, QByteArray>> MercedesReadoutRunner::readIdentity(Group group,
                                                                                   DoipClient& connection) {
    std::map<std::string, QByteArray> held;
    for (const auto& [did, text] : kIdentityDids) {
        if (m_isCancelled && m_isCancelled()) {
            break;
        }
        auto readDidTask = connection.readDid(group.targetAddress, did, m_readDeadline);
        const DoipReadResult read = co_await std::move(readDidTask);
        recordRead(group, text, read, true, nullptr);
        if (read.positive) {
            held[text] = read.fullResponse;
        }
        if (did == 0xF190 && (!read.positive || read.data.size() != 17 || !sameVinIgnoringCase(read.data, m_vin))) {
            break;
        }
    }
    co_return held;
}

void MercedesReadoutRunner::recordTlsIdentity(const Group& group, const DoipClient& connection) {
    const auto binding = connection.vehicleTlsBinding();
    if (!binding) {
        return;
    }
    Json status = Json::object();
    status["supplemental"] = true;
    status["module"] = group.module;
    status["status"] = "vehicleTlsIdentityConfirmed";
    status["tls"] = binding->toJson();
    if (m_record) {
        m_record(status);
    }
}

QCoro::Task<> MercedesReadoutRunner::readRules(Group group, DoipClient& connection,
                                               std::vector<MercedesReadRule> rules) {
    if (group.targetAddress == kBatteryController) {
        for (const auto& rule : rules) {
            m_rulesByDid[rule.did] = rule;
        }
    }
    std::stable_sort(rules.begin(), rules.end(), [](const MercedesReadRule& a, const MercedesReadRule& b) {
        if (a.anybody != b.anybody) {
            return a.anybody;
        }
        return a.did < b.did;
    });
    for (const auto& rule : rules) {
        if (m_isCancelled && m_isCancelled()) {
            break;
        }
        auto readDidTask = connection.readDid(group.targetAddress, rule.didNumber, m_readDeadline);
        const DoipReadResult read = co_await std::move(readDidTask);
        recordRead(group, rule.did, read, false, &rule);
        if (group.targetAddress == kBatteryController && !read.positive && (read.nrc == 0x33 || read.nrc == 0x34)) {
            addDenied(rule.did);
        }
        if (read.positive) {
            accept(rule, read.data);
        }
    }
}

QCoro::Task<> MercedesReadoutRunner::run() {
    const auto self = shared_from_this();
    if (!isValidVin(m_vin)) {
        co_return;
    }
    for (const Group& group : m_plan.groups) {
        if (!group.appliesTo(m_platform, m_bmsFamily)) {
            continue;
        }
        if (m_isCancelled && m_isCancelled()) {
            break;
        }

        auto opening = openGroupConnection(group);
        auto openingSettledTask = settled(std::move(opening));
        const auto opened = co_await std::move(openingSettledTask);
        const GroupConnection connection = opened ? *opened.value : GroupConnection();
        std::exception_ptr failure = opened.failure;
        Next next = connection.next;
        if (!failure && connection.client) {
            auto running = runGroup(group, connection);
            auto runningSettledTask = settled(std::move(running));
            const auto ran = co_await std::move(runningSettledTask);
            failure = ran.failure;
            next = ran ? *ran.value : Next::nextGroup;
        }

        std::exception_ptr handlingFailure;
        bool closeOwnConnection = false;
        if (failure) {
            try {
                if (!(m_isCancelled && m_isCancelled())) {
                    skip(group, "optionalReadFailed", errorText(failure));
                    // A failed exchange leaves the test's connection in an unknown state.
                    closeOwnConnection = connection.ownConnectionUsed;
                }
            } catch (...) {
                handlingFailure = std::current_exception();
            }
        }
        m_activeClient.reset();
        if (closeOwnConnection) {
            auto closeQuietlyTask = closeQuietly(m_client);
            co_await std::move(closeQuietlyTask);
        }
        auto closeQuietlyTask = closeQuietly(connection.owned);
        co_await std::move(closeQuietlyTask);
        if (handlingFailure) {
            std::rethrow_exception(handlingFailure);
        }
        if (!failure && next == Next::stop) {
            break;
        }
    }
}

QCoro::Task<> MercedesReadoutRunner::readRemainingAuthenticatedBms(std::set<std::string> dids) {
    const auto self = shared_from_this();
    m_activeClient = m_client;
    // Clears the connection in use when the step ends, however it ends.
    ScopeExit reset([this] { m_activeClient.reset(); });
    const std::vector<std::string> denied = m_deniedDids;
    for (const auto& did : denied) {
        if ((m_isCancelled && m_isCancelled()) || !m_client || !m_client->isActive()) {
            break;
        }
        const auto rule = m_rulesByDid.find(did);
        if (rule == m_rulesByDid.end() || !dids.contains(did)) {
            continue;
        }
        std::exception_ptr failure;
        try {
            auto readDidTask = m_client->readDid(kBatteryController, rule->second.didNumber, m_readDeadline);
            const DoipReadResult read = co_await std::move(readDidTask);
            Json record = Json::object();
            record["module"] = m_bmsFamily;
            record["targetAddress"] = "1061";
            record["did"] = did;
            record["positive"] = read.positive;
            record["nrc"] = read.nrc ? Json(*read.nrc) : Json();
            record["afterAuthentication"] = true;
            record["supplemental"] = true;
            record["uds"] = spacedHex(read.fullResponse);
            record["data"] = spacedHex(read.data);
            if (m_record) {
                m_record(record);
            }
            if (read.positive) {
                removeDeniedDid(did);
                accept(rule->second, read.data);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            Json record = Json::object();
            record["module"] = m_bmsFamily;
            record["did"] = did;
            record["afterAuthentication"] = true;
            record["supplemental"] = true;
            record["status"] = "optionalReadUnavailable";
            record["reason"] = errorText(failure);
            if (m_record) {
                m_record(record);
            }
            auto closeQuietlyTask = closeQuietly(m_client);
            co_await std::move(closeQuietlyTask);
            break;
        }
    }
}

} // namespace kelvara
