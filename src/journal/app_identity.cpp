#include "journal/app_identity.h"

#include "journal/diagnostic_id.h"

#include <mutex>

#ifndef KELVARA_VERSION
#define KELVARA_VERSION "unknown"
#endif
#ifndef KELVARA_BUILD
#define KELVARA_BUILD "unknown"
#endif

namespace kelvara {
namespace {

struct CurrentIdentity {
    std::mutex mutex;
    std::optional<AppIdentity> identity;
};

CurrentIdentity& currentIdentity() {
    static CurrentIdentity value;
    return value;
}

std::string nonEmptyOrUnknown(std::string text) {
    return text.empty() ? std::string("unknown") : text;
}

} // namespace

AppIdentity::AppIdentity(std::string programVersion, std::string programBuild, std::optional<std::string> session)
    : version(std::move(programVersion)), buildNumber(std::move(programBuild)),
      sessionId(session ? std::move(*session) : newDiagnosticId("SESSION")) {}

Json AppIdentity::toJson() const {
    return Json{{"app_version", version},   {"build_number", buildNumber},    {"platform", platform},
                {"client_type", "desktop"}, {"diagnostic_transport", "DoIP"}, {"session_id", sessionId}};
}

std::string AppIdentity::display() const {
    return "Version " + version + " (build " + buildNumber + ")";
}

AppIdentity AppIdentity::current() {
    auto& state = currentIdentity();
    const std::lock_guard lock(state.mutex);
    if (!state.identity) {
        state.identity.emplace("unknown", "unknown");
    }
    return *state.identity;
}

// The identity only labels log lines and reports: a failure to make it must stop neither, so the
// caller then gets the current identity, which always exists.
QCoro::Task<AppIdentity> AppIdentity::load() {
    try {
        auto& state = currentIdentity();
        const std::lock_guard lock(state.mutex);
        // Version and build are fixed when the program is built; the session stays the process's.
        AppIdentity loaded(nonEmptyOrUnknown(KELVARA_VERSION), nonEmptyOrUnknown(KELVARA_BUILD),
                           state.identity ? std::optional<std::string>(state.identity->sessionId) : std::nullopt);
        state.identity = loaded;
        co_return loaded;
    } catch (...) {}
    co_return current();
}

} // namespace kelvara
