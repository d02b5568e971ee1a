#pragma once

#include "cloud/aws/cognito_token_store.h"
#include "core/clock.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace kelvara {

/// Tokens in the system's secret service when one answers; otherwise, and from the first failure
/// on, in the owner-only file. A secret service that does not answer within the keychain time-out
/// counts as absent, so start-up never waits on it longer.
///
/// Sign-out removes the tokens from both stores. When the secret service cannot remove its entry
/// (an error, or no answer in time), a marker file beside the session file says that the entry
/// is stale: while it exists no entry of the secret service is restored, and each load tries the
/// removal again. Only a successful removal or a fresh entry written by a sign-in ends it.
///
/// Owned by `std::shared_ptr` only (make it with `std::make_shared`): a secret-service answer may
/// arrive after its owner let go, so each operation holds the store until it ends.
class KeychainTokenStore final : public CognitoTokenStore, public std::enable_shared_from_this<KeychainTokenStore> {
public:
    static constexpr std::chrono::milliseconds kKeychainTimeout{3000};
    static constexpr const char* kService = "Kelvara Desktop";
    static constexpr const char* kKey = "account-session";

    /// `clock` times the secret service's answers (a test moves it past the time-out instead of waiting).
    explicit KeychainTokenStore(std::filesystem::path fallbackFile, std::string service = kService,
                                Clock& clock = Clock::system());

    [[nodiscard]] QCoro::Task<std::optional<CognitoStoredTokens>> load() override;
    [[nodiscard]] QCoro::Task<> save(CognitoStoredTokens tokens) override;
    [[nodiscard]] QCoro::Task<> clear() override;

    /// True once the secret service failed and the file is used.
    bool usesFile() const { return m_useFile; }
    /// The marker of a secret-service entry that a sign-out could not remove.
    const std::filesystem::path& staleEntryMarker() const { return m_staleMarker; }

private:
    /// True when the secret service holds no entry any more (removed now, or none was there).
    [[nodiscard]] QCoro::Task<bool> removeKeychainEntry();
    bool markEntryStale();
    void forgetStaleMark();

    FileTokenStore m_file;
    std::filesystem::path m_staleMarker;
    std::string m_service;
    Clock& m_clock;
    bool m_useFile{false};
};

} // namespace kelvara
