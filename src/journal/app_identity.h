#pragma once

#include "core/json.h"

#include <qcoro/qcorotask.h>

#include <optional>
#include <string>

namespace kelvara {

/// The running application as every log, journal and manifest names it. The session id is made
/// once per process; a test record can be resumed only by the session that created it.
struct AppIdentity {
    /// The one name of the running system in every record.
    static constexpr const char* kPlatform = "linux";

    /// A new session id is made when `sessionId` is none.
    AppIdentity(std::string version, std::string buildNumber, std::optional<std::string> sessionId = {});

    std::string version;
    std::string buildNumber;
    std::string platform = kPlatform;
    std::string sessionId;

    /// "app_version", "build_number", "platform", "client_type", "diagnostic_transport", "session_id".
    Json toJson() const;
    /// "Version <version> (build <buildNumber>)".
    std::string display() const;

    /// The identity of this process: "unknown"/"unknown" with a new session id until `load`.
    static AppIdentity current();
    /// Reads version and build of this program, keeps the current session id, stores the result as
    /// the current identity and returns it. Never fails: on any failure it returns `current()`.
    [[nodiscard]] static QCoro::Task<AppIdentity> load();
};

} // namespace kelvara
