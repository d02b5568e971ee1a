#pragma once

#include "core/held_secrets.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelvara {

/// The user-pool tokens of a signed-in account, kept between runs so a restart restores the
/// session. Secrets: never logged, never in the preferences store.
struct CognitoStoredTokens {
    std::string username; ///< the service's user id (USER_ID_FOR_SRP)
    std::string idToken;
    std::string accessToken;
    std::string refreshToken;
    /// The service's clock less this computer's, as the tokens' issue time showed it when they
    /// arrived, so the next run judges their expiry on the service's clock too; 0 for a set
    /// stored without it.
    std::chrono::seconds issuerClockOffset{0};
    std::vector<HeldSecret> holds{}; ///< see `hold`

    /// Holds the three tokens, so that every log masks them while a copy of this set lives.
    void hold();
    std::string serialize() const;
    /// None for text that is not a stored token set (a damaged file is treated as signed out).
    static std::optional<CognitoStoredTokens> parse(const std::string& text);
};

/// Where the tokens live between runs.
class CognitoTokenStore {
public:
    virtual ~CognitoTokenStore() = default;
    [[nodiscard]] virtual QCoro::Task<std::optional<CognitoStoredTokens>> load() = 0;
    [[nodiscard]] virtual QCoro::Task<> save(CognitoStoredTokens tokens) = 0;
    /// Removes the stored tokens, every copy of them; succeeds when there were none.
    [[nodiscard]] virtual QCoro::Task<> clear() = 0;
};

/// A file readable only by its owner (mode 0600, rewritten atomically), for computers without a
/// secret service.
class FileTokenStore final : public CognitoTokenStore {
public:
    explicit FileTokenStore(std::filesystem::path file);

    [[nodiscard]] QCoro::Task<std::optional<CognitoStoredTokens>> load() override;
    [[nodiscard]] QCoro::Task<> save(CognitoStoredTokens tokens) override;
    [[nodiscard]] QCoro::Task<> clear() override;

    const std::filesystem::path& file() const { return m_file; }

private:
    std::filesystem::path m_file;
};

/// Tokens held in memory only (tests, and a process that must not persist a session).
class MemoryTokenStore final : public CognitoTokenStore {
public:
    [[nodiscard]] QCoro::Task<std::optional<CognitoStoredTokens>> load() override;
    [[nodiscard]] QCoro::Task<> save(CognitoStoredTokens tokens) override;
    [[nodiscard]] QCoro::Task<> clear() override;

private:
    std::optional<CognitoStoredTokens> m_tokens;
};

} // namespace kelvara
