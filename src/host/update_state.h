#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace kelvara {

/// The host's facts about updates, shared by the channel (GUI thread) and the framework's
/// callbacks (any thread). One mutex guards them all; it is never held while calling anything.
class UpdateState {
public:
    /// The one state of the process.
    static UpdateState& process();

    /// The new activity id (1, 2, 3 …, never reused), or none while an update is installing.
    std::optional<std::int64_t> beginActivity();
    /// Ignores an id that is not open.
    void endActivity(std::int64_t id);
    void setUnsavedTest(bool unsaved);

    /// Nothing installing, no unsaved test result and no open activity: checks may start.
    bool mayCheck() const;

    /// The can-shutdown answer: when no activity is open and nothing is unsaved, the state turns to
    /// installing and the attempt's number is returned; otherwise none and nothing changes.
    std::optional<std::uint64_t> beginInstall();
    void installerStarted();
    /// Back to idle unless a shutdown was requested already.
    void installerFailed();
    void requestShutdown();
    /// Back to idle when `attempt` is still the installing one and neither an installer start nor a
    /// shutdown request followed it, so a framework that stops half-way blocks nothing for ever.
    void abandonUnfollowedInstall(std::uint64_t attempt);

    struct Snapshot {
        std::vector<std::int64_t> openActivities;
        std::int64_t lastActivityId{0};
        bool installing{false};
        bool shutdownRequested{false};
        bool unsavedTest{false};
    };
    Snapshot snapshot() const;

private:
    mutable std::mutex m_mutex;
    std::set<std::int64_t> m_openActivities;
    std::int64_t m_lastActivityId = 0;
    bool m_installing = false;
    bool m_shutdownRequested = false;
    bool m_unsavedTest = false;
    std::uint64_t m_installAttempt = 0;
    bool m_installFollowed = false;
};

} // namespace kelvara
