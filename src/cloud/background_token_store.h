#pragma once

#include "cloud/aws/cognito_token_store.h"
#include "core/clock.h"

#include <chrono>
#include <exception>
#include <functional>
#include <memory>

namespace kelvara {

/// Puts a token store's saves in the background, so that a sign-in or a token refresh never waits
/// on it: the system's secret service may sit behind a dialog of its own for as long as the user
/// leaves it open. Loads, saves and clears still reach the store one at a time, in the order they
/// were made, so a sign-out's clear always follows the save of the session it ends.
///
/// A save that fails, or has not ended within `limit`, goes to `saveFailed` (the session then
/// lasts only as long as the process); a load or clear that has not ended within `limit` raises
/// TimeoutError while it stays queued.
class BackgroundTokenStore final : public CognitoTokenStore {
public:
    /// Longer than the keychain's own time-out and its file fallback together.
    static constexpr std::chrono::milliseconds kLimit{10'000};
    using SaveFailed = std::function<void(std::exception_ptr failure)>;

    BackgroundTokenStore(std::shared_ptr<CognitoTokenStore> store, SaveFailed saveFailed,
                         std::chrono::milliseconds limit = kLimit, Clock& clock = Clock::system());
    ~BackgroundTokenStore() override;

    [[nodiscard]] QCoro::Task<std::optional<CognitoStoredTokens>> load() override;
    /// Completes at once; the store is written after every operation made before it.
    [[nodiscard]] QCoro::Task<> save(CognitoStoredTokens tokens) override;
    [[nodiscard]] QCoro::Task<> clear() override;

private:
    struct Queue;
    [[nodiscard]] static QCoro::Task<> saveInOrder(std::shared_ptr<Queue> queue, CognitoStoredTokens tokens);

    /// Shared with the saves still running, which may outlive this object.
    std::shared_ptr<Queue> m_queue;
};

} // namespace kelvara
