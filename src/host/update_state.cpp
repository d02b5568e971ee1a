#include "host/update_state.h"

namespace kelvara {

UpdateState& UpdateState::process() {
    static UpdateState state;
    return state;
}

std::optional<std::int64_t> UpdateState::beginActivity() {
    const std::lock_guard lock(m_mutex);
    if (m_installing) {
        return std::nullopt;
    }
    m_openActivities.insert(++m_lastActivityId);
    return m_lastActivityId;
}

void UpdateState::endActivity(std::int64_t id) {
    const std::lock_guard lock(m_mutex);
    m_openActivities.erase(id);
}

void UpdateState::setUnsavedTest(bool unsaved) {
    const std::lock_guard lock(m_mutex);
    m_unsavedTest = unsaved;
}

bool UpdateState::mayCheck() const {
    const std::lock_guard lock(m_mutex);
    return !m_installing && !m_unsavedTest && m_openActivities.empty();
}

std::optional<std::uint64_t> UpdateState::beginInstall() {
    const std::lock_guard lock(m_mutex);
    if (!m_openActivities.empty() || m_unsavedTest) {
        return std::nullopt;
    }
    m_installing = true;
    m_installFollowed = false;
    return ++m_installAttempt;
}

void UpdateState::installerStarted() {
    const std::lock_guard lock(m_mutex);
    m_installFollowed = true;
}

void UpdateState::installerFailed() {
    const std::lock_guard lock(m_mutex);
    m_installFollowed = true;
    if (!m_shutdownRequested) {
        m_installing = false;
    }
}

void UpdateState::requestShutdown() {
    const std::lock_guard lock(m_mutex);
    m_installFollowed = true;
    m_shutdownRequested = true;
}

void UpdateState::abandonUnfollowedInstall(std::uint64_t attempt) {
    const std::lock_guard lock(m_mutex);
    if (m_installing && !m_installFollowed && !m_shutdownRequested && attempt == m_installAttempt) {
        m_installing = false;
    }
}

UpdateState::Snapshot UpdateState::snapshot() const {
    const std::lock_guard lock(m_mutex);
    return Snapshot{std::vector<std::int64_t>(m_openActivities.begin(), m_openActivities.end()), m_lastActivityId,
                    m_installing, m_shutdownRequested, m_unsavedTest};
}

} // namespace kelvara
