/*
 * Builds a temporary address plan for the vehicle adapter and has the host program apply it with
 * elevated rights. VehicleNetworkPlan::forProfile picks the single qualifying wired adapter and
 * checks the profile's source address, vehicle address and mask. It also refuses when another
 * adapter already holds the source address. The plan then becomes the host's command line.
 * WindowsVehicleNetworkPreparation::prepare refuses while a run is in flight, starts pkexec with
 * those arguments through the injected RunProcess, and hands the outcome to checkResult.
 * checkResult reads the host's last output line as a result code and turns any failure into a user
 * message plus log details.
 */
#include "session/vehicle_network_preparation.h"

#include "core/scope_exit.h"
#include "core/text.h"
#include "platform/adapter_identity.h"
#include "platform/ipv4_text.h"
#include "platform/system_name.h"
#include "protocol/network/network_inventory.h"

#include <algorithm>
#include <filesystem>
#include <sstream>

namespace kelvara {
namespace {

// These are the host's preparation-mode switch and the word that takes the vehicle-address
// position in helperArguments when the profile gives no vehicle address.
constexpr const char* kPrepareSwitch = "--prepare-vehicle-network";
constexpr const char* kDiscoverWord = "discover";
// pkexec ends with 126 when the user dismissed the prompt or was not authorised; the result
// code for a refused elevation is 1223.
constexpr int kPkexecDeclined = 126;
constexpr int kDeclinedCode = 1223;
// The host prints at most a number of this many digits; longer text is not its result.
constexpr std::size_t kMaxCodeDigits = 9;

const char* const kIdentifyMessage =
    "Kelvara needs to identify the vehicle adapter before preparing it. Use \u201CHelp identify my vehicle "
    "cable\u201D, then try again. Keep Wi-Fi connected.";
const char* const kServiceSetupMessage =
    "This vehicle needs a Kelvara service setup before its adapter can be prepared. Contact Kelvara support.";
const char* const kConflictingMessage =
    "The vehicle profile has conflicting network addresses. Contact Kelvara support.";
const char* const kAddressTakenMessage =
    "Another connection is using the vehicle address. Disconnect other Ethernet adapters and try again.";
const char* const kInUseMessage = "The vehicle address is already in use. Disconnect other Ethernet adapters, "
                                  "close other diagnostic applications and try again.";

std::string systemName() {
    return kSystemName;
}

// The gateway test uses all_of, so an adapter with an empty gateway list passes as well as one
// whose gateways are all 0.0.0.0. When the cable guide identified an adapter, its stableId must
// also match.
bool qualifies(const DiagnosticNetworkInterface& adapter, const std::optional<std::string>& identified) {
    const bool noGateway = std::all_of(adapter.gateways.begin(), adapter.gateways.end(),
                                       [](const std::string& gateway) { return gateway == "0.0.0.0"; });
    return adapter.kind == DiagnosticAdapterKind::wired && adapter.isConnected() && noGateway &&
           (!identified || adapter.stableId() == *identified);
}

/// The smallest prefix 1..30 whose dotted mask is exactly `mask`.
std::optional<int> prefixOfMask(const std::string& mask) {
    for (int prefix = 1; prefix <= 30; ++prefix) {
        if (NetworkInventory::prefixMask(prefix) == mask) {
            return prefix;
        }
    }
    return std::nullopt;
}

std::string maskText(const DiagnosticProfile& profile) {
    // A profile without a subnetMask key yields an empty string, which matches no prefix.
    const Json network = profile.network();
    const auto it = network.find("subnetMask");
    return it == network.end() ? std::string() : jsonText(*it);
}

/// The host's result: the last line of its output as a plain decimal number.
std::optional<int> reportedCode(const std::string& output) {
    std::istringstream lines(output);
    std::string line;
    std::string last;
    // Blank lines are skipped and each kept line is trimmed, so the output "log text\n0\n\n" gives
    // "0" as the last line.
    while (std::getline(lines, line)) {
        if (!trimmed(line).empty()) {
            last = trimmed(line);
        }
    }
    // Text with a sign, any other non-digit or more than nine digits is not treated as a code.
    // Nine digits always fit in an int, so the parse result can be dereferenced and cast.
    if (last.empty() || last.size() > kMaxCodeDigits ||
        !std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return static_cast<int>(*parseDecimalInteger(last));
}

std::string messageFor(std::optional<int> reported) {
    // A missing code becomes -1, which matches no case and falls through to the generic message
    // below.
    switch (reported.value_or(-1)) {
    case 61:
        return "The vehicle adapter was disconnected. Reconnect it and try again.";
    case 62:
        return "Kelvara could not confirm the physical vehicle adapter. Use \u201CHelp identify my vehicle "
               "cable\u201D and try again.";
    case 63:
        return "This Ethernet connection is used for Internet access. Connect the separate vehicle adapter and use "
               "the cable guide.";
    case 64:
    case 66:
        return kInUseMessage;
    case 67:
        return systemName() + " could not finish checking the vehicle address. Keep the cable connected and try again.";
    case 68:
        return systemName() + " could not route the vehicle connection through this adapter. Disconnect other Ethernet "
                              "cables and try again. Keep Wi-Fi connected.";
    // checkResult also puts kDeclinedCode here when pkexec exits with 126 and printed no code.
    case kDeclinedCode:
        return systemName() + " approval was canceled. Approve the preparation prompt when you are ready to test.";
    default:
        break;
    }
    return systemName() + " could not prepare the vehicle connection. Send diagnostics to Kelvara support.";
}

// The arguments are taken by value and the busy flag by shared_ptr, so the coroutine frame holds
// no reference to the preparation object while it waits.
[[nodiscard]] QCoro::Task<> runPreparation(WindowsVehicleNetworkPreparation::RunProcess runProcess, std::string program,
                                           std::vector<std::string> arguments, std::shared_ptr<bool> busy) {
    // The flag is cleared on every exit, including when runProcess or checkResult throws, so a
    // failed run does not block the next prepare.
    ScopeExit clear([busy] { *busy = false; });
    auto runProcessTask = runProcess(std::move(program), std::move(arguments));
    const ProcessResult result = co_await std::move(runProcessTask);
    WindowsVehicleNetworkPreparation::checkResult(result);
}

} // namespace

// When details is empty, trimming drops the trailing blank, and the error text is just the
// message.
VehicleNetworkPreparationException::VehicleNetworkPreparationException(const std::string& message,
                                                                       const std::string& details)
    : Error(ErrorKind::networkPreparation, trimmed(message + " " + details)), m_message(message), m_details(details) {}

VehicleNetworkPlan::VehicleNetworkPlan(DiagnosticNetworkInterface adapter, std::string localIp,
                                       std::optional<std::string> vehicleIp, int prefix)
    : m_adapter(std::move(adapter)), m_localIp(std::move(localIp)), m_vehicleIp(std::move(vehicleIp)),
      m_prefix(prefix) {}

VehicleNetworkPlan VehicleNetworkPlan::forProfile(const DiagnosticProfile& profile,
                                                  const std::vector<DiagnosticNetworkInterface>& adapters,
                                                  const std::optional<std::string>& identifiedAdapter) {
    // The pointers refer into `adapters` and are used only within this call.
    std::vector<const DiagnosticNetworkInterface*> qualifying;
    for (const auto& adapter : adapters) {
        if (qualifies(adapter, identifiedAdapter)) {
            qualifying.push_back(&adapter);
        }
    }
    // Both no candidate and several candidates get the identify message, because with several
    // wired adapters that lack a gateway, only identification can choose one.
    if (qualifying.size() != 1) {
        throw VehicleNetworkPreparationException(kIdentifyMessage);
    }
    const DiagnosticNetworkInterface& adapter = *qualifying.front();
    // The hardware GUID is what helperArguments passes to the host, so an adapter without a braced
    // GUID is refused before any address is checked.
    if (!isBracedGuid(adapter.hardwareId.value_or(""))) {
        throw NetworkInventoryException("The adapter device identity is missing");
    }
    const std::string localText = profile.sourceIp();
    const std::string vehicleText = profile.vehicleIp();
    const auto local = parseIPv4(localText);
    const auto vehicle = parseIPv4(vehicleText);
    // A blank vehicle address means the vehicle will be found by discovery. A non-blank one that
    // does not parse is refused below; it is not treated as discovery.
    const bool vehicleGiven = !trimmed(vehicleText).empty();
    const auto prefix = prefixOfMask(maskText(profile));
    // The service-setup message covers these cases: a source address that is missing or not
    // private or link-local, a mask outside prefixes 1 to 30, and a vehicle address that is given
    // but unparsable or not private or link-local.
    if (!local || !isPrivateOrLinkLocalIPv4(*local) || !prefix ||
        (vehicleGiven && (!vehicle || !isPrivateOrLinkLocalIPv4(*vehicle)))) {
        throw VehicleNetworkPreparationException(kServiceSetupMessage);
    }
    const std::uint32_t mask = *ipv4PrefixMask(*prefix);
    if (!isIPv4HostAddress(*local, mask) || (vehicle && (!isIPv4HostAddress(*vehicle, mask) || *vehicle == *local ||
                                                         (*vehicle & mask) != (*local & mask)))) {
        throw VehicleNetworkPreparationException(kConflictingMessage);
    }
    // Addresses are compared as exact text against other adapters' address lists. The profile's
    // source text must equal the listed form to be found.
    const bool heldElsewhere = std::any_of(adapters.begin(), adapters.end(), [&](const auto& other) {
        return other.stableId() != adapter.stableId() &&
               std::find(other.addresses.begin(), other.addresses.end(), localText) != other.addresses.end();
    });
    if (heldElsewhere) {
        throw VehicleNetworkPreparationException(kAddressTakenMessage);
    }
    return VehicleNetworkPlan(adapter, localText, vehicleGiven ? std::optional(vehicleText) : std::nullopt, *prefix);
}

std::vector<std::string> VehicleNetworkPlan::helperArguments() const {
    // The order is switch, hardware GUID, local address, prefix length, then the vehicle address
    // or the discover word.
    return {kPrepareSwitch, m_adapter.hardwareId.value_or(""), m_localIp, std::to_string(m_prefix),
            m_vehicleIp.value_or(kDiscoverWord)};
}

std::string VehicleNetworkPlan::mask() const {
    return NetworkInventory::prefixMask(m_prefix);
}

Json VehicleNetworkPlan::toJson() const {
    Json json = Json::object();
    json["adapter"] = m_adapter.toJson();
    json["local_ip"] = m_localIp;
    json["prefix"] = m_prefix;
    // vehicle_ip is null exactly when discovery_required is true.
    json["vehicle_ip"] = m_vehicleIp ? Json(*m_vehicleIp) : Json(nullptr);
    json["discovery_required"] = !m_vehicleIp.has_value();
    json["temporary"] = true;
    return json;
}

WindowsVehicleNetworkPreparation::WindowsVehicleNetworkPreparation(RunProcess runProcess, std::string hostExecutable)
    : m_runProcess(std::move(runProcess)), m_hostExecutable(std::move(hostExecutable)) {}

QCoro::Task<> WindowsVehicleNetworkPreparation::prepare(VehicleNetworkPlan plan) {
    // A second call while a run is in flight fails at once and leaves the flag as it is.
    if (*m_busy) {
        throw VehicleNetworkPreparationException("Connection preparation is already in progress. Finish the " +
                                                 systemName() + " approval prompt.");
    }
    // This check comes before the flag is set, so a refused path never leaves the object marked
    // busy.
    if (!std::filesystem::path(m_hostExecutable).is_absolute()) {
        throw StateError("The host program path is not absolute: '" + m_hostExecutable + "'");
    }
    *m_busy = true;
    // The run owns copies of everything it needs, so it may outlive this object.
    auto run = runPreparation(m_runProcess, kElevationProgram, elevationArguments(m_hostExecutable, plan), m_busy);
    co_await std::move(run);
}

std::vector<std::string> WindowsVehicleNetworkPreparation::elevationArguments(const std::string& hostExecutable,
                                                                              const VehicleNetworkPlan& plan) {
    // The desktop's own polkit agent asks; pkexec must not fall back to a text prompt nobody sees.
    std::vector<std::string> arguments{"--disable-internal-agent", hostExecutable};
    const auto helper = plan.helperArguments();
    arguments.insert(arguments.end(), helper.begin(), helper.end());
    return arguments;
}

void WindowsVehicleNetworkPreparation::checkResult(const ProcessResult& result) {
    std::optional<int> reported = reportedCode(result.standardOutput);
    // pkexec's 126 counts as a declined approval only when no code was printed. A printed code
    // takes precedence over the exit status.
    if (!reported && result.exitCode == kPkexecDeclined) {
        reported = kDeclinedCode;
    }
    // Success needs both exit code 0 and a printed 0. A missing code compares unequal to 0, so
    // exit 0 with no printed code still fails.
    if (result.exitCode == 0 && reported == 0) {
        return;
    }
    // A missing code appears as "null" in the log details, next to the exit status and whatever
    // the run wrote to standard error.
    const std::string details = "Helper result: " + (reported ? std::to_string(*reported) : "null") +
                                "; exit: " + std::to_string(result.exitCode) + "; " + result.standardError;
    throw VehicleNetworkPreparationException(messageFor(reported), details);
}

QCoro::Task<ProcessResult> WindowsVehicleNetworkPreparation::runElevationProcess(std::string program,
                                                                                 std::vector<std::string> arguments) {
    // kApprovalLimit bounds how long the approval prompt may keep the run waiting.
    return runProcess(std::move(program), std::move(arguments), kApprovalLimit);
}

} // namespace kelvara
