#pragma once

#include "cloud/aws/cognito_token_store.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace kelvara {

/// Tokens in the system's secret service when one answers; otherwise, and from the first failure
/// on, in the owner-only file. A secret service that does not answer within `kKeychainTimeout`
/// counts as absent, so start-up never waits on it longer.
///
/// Owned by `std::shared_ptr` only (make it with `std::make_shared`): a secret-service answer may
/// arrive after its owner let go, so each operation holds the store until it ends.
class KeychainTokenStore final : public CognitoTokenStore, public std::enable_shared_from_this<KeychainTokenStore> {
public:
    static constexpr std::chrono::milliseconds kKeychainTimeout{3000};
    static constexpr const char* kService = "Kelvara Desktop";
    static constexpr const char* kKey = "account-session";

    explicit KeychainTokenStore(std::filesystem::path fallbackFile, std::string service = kService);

    QCoro::Task<std::optional<CognitoStoredTokens>> load() override;
    QCoro::Task<> save(CognitoStoredTokens tokens) override;
    QCoro::Task<> clear() override;

    /// True once the secret service failed and the file is used.
    bool usesFile() const { return m_useFile; }

private:
    FileTokenStore m_file;
    std::string m_service;
    bool m_useFile{false};
};

} // namespace kelvara
