#include "session/vehicle_connection_resolver.h"

#include "core/hex.h"
#include "core/text.h"
#include "platform/ipv4_text.h"
#include "protocol/doip/doip_client.h"
#include "protocol/network/network_inventory.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <set>

namespace kelvara {
namespace {

constexpr const char* kLimitedBroadcast = "255.255.255.255";
constexpr const char* kProbeTimedOut = "Vehicle identification check timed out.";
constexpr int kMaxProbedAdapters = 4;

struct Reply {
    VehicleConnection connection;
    DoipVehicle vehicle;
};
using ReplyList = std::shared_ptr<std::vector<Reply>>;

/// What the decision reads from the arguments and the profile.
struct Expectations {
    std::string vin;                     ///< trimmed and upper-cased
    std::optional<std::int64_t> gateway; ///< the profile's gateway logical address
    bool strict{false};                  ///< a Mercedes-Benz profile that names its gateway
    std::string referenceAddress;        ///< the profile's vehicle address
    bool reference{false};               ///< that address is IPv4
    std::string sourceAddress;           ///< the profile's source address
};

void write(const LogSink& log, const std::string& line) {
    if (log) {
        log(line);
    }
}

[[noreturn]] void fail(VehicleConnectionProblem problem) {
    throw VehicleConnectionException(problem);
}

Expectations expectationsOf(const std::string& expectedVin, const DiagnosticProfile& profile) {
    Expectations expected;
    expected.vin = toUpperAscii(trimmed(expectedVin));
    expected.gateway = parseHexAddress(profile.doip().value("gatewayAddress", Json()));
    expected.strict = profile.brand() == "Mercedes-Benz" && expected.gateway.has_value();
    expected.referenceAddress = profile.vehicleIp();
    expected.reference = parseIPv4(expected.referenceAddress).has_value();
    expected.sourceAddress = profile.sourceIp();
    return expected;
}

bool hasDuplicateAddress(const std::vector<VehicleConnection>& candidates) {
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        for (std::size_t j = i + 1; j < candidates.size(); ++j) {
            if (candidates[i].address == candidates[j].address &&
                candidates[i].adapter.stableId() != candidates[j].adapter.stableId()) {
                return true;
            }
        }
    }
    return false;
}

/// One address per adapter, best first: the identified adapter alone when it is among the
/// candidates, else the identified, the last used and then the other adapters; within an
/// adapter the profile's source address first; otherwise the given order.
std::vector<VehicleConnection> probeCandidates(std::vector<VehicleConnection> candidates,
                                               const std::optional<std::string>& identified,
                                               const std::optional<std::string>& last, const std::string& source) {
    const auto rank = [&](const VehicleConnection& c) {
        const std::string id = c.adapter.stableId();
        return std::pair(id == identified ? 0 : id == last ? 1 : 2, c.address == source ? 0 : 1);
    };
    std::stable_sort(candidates.begin(), candidates.end(),
                     [&](const VehicleConnection& a, const VehicleConnection& b) { return rank(a) < rank(b); });
    if (std::any_of(candidates.begin(), candidates.end(),
                    [&](const VehicleConnection& c) { return c.adapter.stableId() == identified; })) {
        std::erase_if(candidates, [&](const VehicleConnection& c) { return c.adapter.stableId() != identified; });
    }
    std::set<std::string> seen;
    std::erase_if(candidates, [&](const VehicleConnection& c) { return !seen.insert(c.adapter.stableId()).second; });
    return candidates;
}

std::size_t distinctAdapters(const std::vector<Reply>& replies) {
    std::set<std::string> ids;
    for (const Reply& reply : replies) {
        ids.insert(reply.connection.adapter.stableId());
    }
    return ids.size();
}

/// A round settles the search once something replied and, for a strict profile, the gateway did.
bool roundSettles(const std::vector<Reply>& replies, const Expectations& expected) {
    return !replies.empty() &&
           (!expected.strict || std::any_of(replies.begin(), replies.end(), [&](const Reply& reply) {
               return reply.vehicle.logicalAddress == expected.gateway;
           }));
}

void addReplies(const ReplyList& list, const VehicleConnection& candidate, std::vector<DoipVehicle> replies) {
    for (DoipVehicle& vehicle : replies) {
        // A reply from our own address is the broadcast coming back, not a vehicle.
        if (vehicle.ip != candidate.address) {
            list->push_back(Reply{candidate, std::move(vehicle)});
        }
    }
}

/// One probe of a round. A stop ends it quietly (the round's next check raises it); any other
/// failure is logged and contributes nothing.
[[nodiscard]] QCoro::Task<> probeInto(VehicleConnectionProbe probe, VehicleConnection candidate,
                                      DiagnosticProfile profile, LogSink log, StartupCancellation* cancellation,
                                      std::chrono::milliseconds limit, ReplyList list) {
    try {
        auto work = cancellation->run(probe(candidate, profile, log, cancellation->signal()), limit, kProbeTimedOut);
        auto replies = co_await std::move(work);
        addReplies(list, candidate, std::move(replies));
    } catch (const VehicleStartupCancelled&) {
    } catch (...) {
        write(log, "Identification check on interface " + std::to_string(candidate.adapter.index) +
                       " failed: " + errorText(std::current_exception()));
    }
}

VehicleConnectionResolution referenceResolution(const std::vector<VehicleConnection>& probes,
                                                const Expectations& expected, const LogSink& log) {
    write(log, "No identification reply; using reference endpoint " + expected.referenceAddress +
                   " on one verified adapter. Vehicle connection is not yet confirmed.");
    const auto exact = std::find_if(probes.begin(), probes.end(),
                                    [&](const VehicleConnection& c) { return c.address == expected.sourceAddress; });
    return {exact != probes.end() ? *exact : probes.front(), std::nullopt};
}

std::string replyKey(const Reply& reply) {
    return reply.connection.adapter.stableId() + "|" + reply.vehicle.ip + "|" +
           std::to_string(reply.vehicle.logicalAddress) + "|" + reply.vehicle.vin;
}

/// The one gateway reply that the accumulated replies single out, or the problem that keeps
/// them from doing so; the first rule that applies wins.
VehicleConnectionResolution decide(const std::vector<Reply>& replies, const std::vector<VehicleConnection>& probes,
                                   const Expectations& expected, const LogSink& log) {
    // The probes hold one address per adapter, so a single probe means a single adapter.
    if (replies.empty() && expected.reference && probes.size() == 1) {
        return referenceResolution(probes, expected, log);
    }
    std::vector<Reply> gatewayReplies;
    std::copy_if(replies.begin(), replies.end(), std::back_inserter(gatewayReplies),
                 [&](const Reply& reply) { return reply.vehicle.logicalAddress == expected.gateway; });
    const std::vector<Reply>& candidates = !gatewayReplies.empty() || expected.strict ? gatewayReplies : replies;
    write(log, "Vehicle identification: " + std::to_string(replies.size()) + " ECU replies on " +
                   std::to_string(distinctAdapters(replies)) + " adapter(s); gateway=" +
                   (expected.gateway ? hex16(static_cast<std::uint16_t>(*expected.gateway)) : "unspecified") +
                   "; candidates=" + std::to_string(candidates.size()));
    if (expected.strict && gatewayReplies.empty() && !replies.empty()) {
        fail(VehicleConnectionProblem::gatewayNotFound);
    }

    const bool checkVin = isValidVin(expected.vin);
    std::vector<Reply> matches;
    std::copy_if(candidates.begin(), candidates.end(), std::back_inserter(matches),
                 [&](const Reply& reply) { return !checkVin || toUpperAscii(reply.vehicle.vin) == expected.vin; });
    if (matches.empty() && checkVin && std::any_of(candidates.begin(), candidates.end(), [](const Reply& reply) {
            return isValidVin(reply.vehicle.vin);
        })) {
        fail(VehicleConnectionProblem::vinMismatch);
    }
    if (matches.empty()) {
        fail(probes.size() <= 1 ? VehicleConnectionProblem::noVehicle : VehicleConnectionProblem::ambiguous);
    }

    std::set<std::string> keys;
    for (const Reply& match : matches) {
        keys.insert(replyKey(match));
    }
    if (keys.size() > 1) {
        fail(expected.strict && distinctAdapters(matches) == 1 ? VehicleConnectionProblem::gatewayAmbiguous
                                                               : VehicleConnectionProblem::ambiguous);
    }
    const Reply& chosen = matches.front();
    write(log, "Selected diagnostic gateway " + hex16(static_cast<std::uint16_t>(chosen.vehicle.logicalAddress)) +
                   " at " + chosen.vehicle.ip + "; secondary ECU announcements do not represent separate vehicles.");
    return {chosen.connection, chosen.vehicle};
}

std::vector<std::string> probeTargets(const VehicleConnection& connection, const DiagnosticProfile& profile) {
    std::vector<std::string> targets{kLimitedBroadcast};
    const auto add = [&](const std::string& target) {
        if (std::find(targets.begin(), targets.end(), target) == targets.end()) {
            targets.push_back(target);
        }
    };
    if (const std::string vehicle = profile.vehicleIp(); detail::isIpAddress(vehicle)) {
        add(vehicle);
    }
    if (const auto mask = connection.adapter.subnetMasks.find(connection.address);
        mask != connection.adapter.subnetMasks.end()) {
        add(NetworkInventory::broadcastAddress(connection.address, mask->second));
    }
    return targets;
}

int integerSetting(const Json& doip, std::string_view key, int fallback) {
    const auto value = optionalInteger(doip, key);
    // Out-of-range values stay out of range, for the discovery's own check to refuse.
    return value ? static_cast<int>(std::clamp<std::int64_t>(*value, INT_MIN, INT_MAX)) : fallback;
}

[[nodiscard]] QCoro::Task<std::vector<DoipVehicle>> realProbe(VehicleConnection connection, DiagnosticProfile profile,
                                                              LogSink log, CancelSignal cancel) {
    return VehicleConnectionResolver::probe(std::move(connection), profile, std::move(log), std::move(cancel));
}

std::string roundLine(int round, int rounds, std::size_t adapters) {
    return "Startup identification round " + std::to_string(round) + "/" + std::to_string(rounds) +
           "; adapters=" + std::to_string(adapters);
}

} // namespace

QCoro::Task<VehicleConnectionResolution>
VehicleConnectionResolver::resolve(CancelSignal cancel, std::vector<VehicleConnection> candidates,
                                   std::string expectedVin, std::optional<std::string> identifiedAdapter, LogSink log,
                                   std::optional<std::string> lastAdapter, DiagnosticProfile profile,
                                   VehicleResolverEnvironment environment) {
    StartupCancellation cancellation(cancel, environment.clock ? *environment.clock : Clock::system());
    auto checkTask = cancellation.check();
    co_await std::move(checkTask);
    if (candidates.empty()) {
        fail(VehicleConnectionProblem::noAdapter);
    }
    if (hasDuplicateAddress(candidates)) {
        fail(VehicleConnectionProblem::duplicateAddress);
    }
    const std::vector<VehicleConnection> probes = probeCandidates(std::move(candidates), identifiedAdapter, lastAdapter,
                                                                  profile.sourceIp());
    if (probes.size() > kMaxProbedAdapters) {
        fail(VehicleConnectionProblem::ambiguous);
    }
    const Expectations expected = expectationsOf(expectedVin, profile);
    const VehicleConnectionProbe probe = environment.probe ? environment.probe : realProbe;
    const VehicleStartupPolicy& policy = environment.policy;

    const auto replies = std::make_shared<std::vector<Reply>>();
    for (int round = 1; round <= policy.identificationRounds; ++round) {
        auto roundStartCheckTask = cancellation.check();
        co_await std::move(roundStartCheckTask);
        write(log, roundLine(round, policy.identificationRounds, probes.size()));
        std::vector<QCoro::Task<>> running;
        for (const VehicleConnection& candidate : probes) {
            running.push_back(
                probeInto(probe, candidate, profile, log, &cancellation, policy.identificationTimeout, replies));
        }
        for (auto& probing : running) {
            auto task = std::move(probing);
            co_await std::move(task);
        }
        auto roundEndCheckTask = cancellation.check();
        co_await std::move(roundEndCheckTask);
        if (roundSettles(*replies, expected)) {
            break;
        }
        if (round < policy.identificationRounds) {
            write(log, "Waiting for the vehicle before repeating identification.");
            auto pauseTask = cancellation.pause(policy.identificationPause);
            co_await std::move(pauseTask);
        }
    }
    co_return decide(*replies, probes, expected, log);
}

QCoro::Task<std::vector<DoipVehicle>> VehicleConnectionResolver::probe(VehicleConnection connection,
                                                                       DiagnosticProfile profile, LogSink log,
                                                                       CancelSignal cancel, DoipSeconds window,
                                                                       Clock* clock) {
    const std::vector<std::string> targets = probeTargets(connection, profile);
    const Json doip = profile.doip();
    const int port = integerSetting(doip, "udpPort", 13400);
    const int version = integerSetting(doip, "protocolVersion", 2);
    auto discovery = DoipClient::discover(cancel, targets, log, connection.address, port, version, window, clock);
    co_return co_await std::move(discovery);
}

} // namespace kelvara
