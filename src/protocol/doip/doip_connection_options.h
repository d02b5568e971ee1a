#pragma once

#include "protocol/doip/doip_tls.h"

#include <QList>
#include <QSslCertificate>
#include <QSslKey>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvara {

/// Durations of the DoIP options: seconds as a double, because they come from user-editable
/// profiles and must be checked before any timer sees them.
using DoipSeconds = std::chrono::duration<double>;

/// The TLS material that the operator configured; none of it set means the platform's trust.
struct DoipSecurityContext {
    QList<QSslCertificate> trustedCertificates{};
    QList<QSslCertificate> certificateChain{};
    QSslKey privateKey{};
};

/// The settings of one DoIP connection; the creator sets every field.
struct DoipConnectionOptions {
    std::string vehicleIp{};
    std::string sourceIp{};
    int testerAddress{0x0E80};
    int tcpPort{13400};
    int udpPort{13400};
    int protocolVersion{2};
    int activationType{0};
    std::vector<int> activationOemBytes{};
    DoipSeconds connectTimeout{5.0};
    DoipSeconds responseTimeout{20.0};
    bool useTls{false};
    std::optional<DoipSecurityContext> securityContext{};
    std::shared_ptr<const DoipTlsPolicy> vehicleTlsPolicy{};
    bool allowWorkerTls{false};
    /// Makes the worker channel for the pinned link-local path; none: that path is unavailable.
    DoipTlsChannelFactory tlsChannelFactory{};

    /// A copy with `vehicleTlsPolicy` set and every other field unchanged.
    DoipConnectionOptions withVehicleTls(std::shared_ptr<const DoipTlsPolicy> policy) const;
};

/// The largest time-out that an option may hold.
inline constexpr DoipSeconds kMaxDoipTimeout{3600.0};

/// Throws DoipException with the first rule that `options` break.
void validateDoipOptions(const DoipConnectionOptions& options);

/// Progress of the last `connect`; the test controller retries only in `tcp`.
enum class DoipStartupPhase {
    validation,
    tcp,
    tls,
    routing,
    active
};

/// "DoipStartupPhase.<name>".
std::string toString(DoipStartupPhase phase);
/// "<name>" alone, as the test controller logs it.
std::string phaseName(DoipStartupPhase phase);

} // namespace kelvara
