#include "cloud/aws/cognito_token_store.h"

#include "cloud/aws/service_clock.h"

#include "core/atomic_file.h"
#include "core/error.h"
#include "core/json.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace kelvara {

void CognitoStoredTokens::hold() {
    holds = holdSecrets({idToken, accessToken, refreshToken});
}

std::string CognitoStoredTokens::serialize() const {
    return dumpCompact(Json{
        {"username", username},
        {"idToken", idToken},
        {"accessToken", accessToken},
        {"refreshToken", refreshToken},
        {"issuerClockOffsetSeconds", issuerClockOffset.count()},
    });
}

std::optional<CognitoStoredTokens> CognitoStoredTokens::parse(const std::string& text) {
    try {
        const Json json = parseJson(text, "stored session");
        CognitoStoredTokens tokens{
            .username = requireString(json, "username"),
            .idToken = requireString(json, "idToken"),
            .accessToken = requireString(json, "accessToken"),
            .refreshToken = requireString(json, "refreshToken"),
        };
        if (tokens.refreshToken.empty()) {
            return std::nullopt;
        }
        if (json.contains("issuerClockOffsetSeconds")) {
            tokens.issuerClockOffset = std::chrono::seconds(requireInteger(json, "issuerClockOffsetSeconds"));
            if (tokens.issuerClockOffset > kMaxClockOffset || tokens.issuerClockOffset < -kMaxClockOffset) {
                return std::nullopt;
            }
        }
        tokens.hold();
        return tokens;
    } catch (const FormatError&) {
        return std::nullopt;
    }
}

FileTokenStore::FileTokenStore(std::filesystem::path file) : m_file(std::move(file)) {}

QCoro::Task<std::optional<CognitoStoredTokens>> FileTokenStore::load() {
    // A killed save leaves its temporary, tokens and all.
    removeStaleTemporaries(m_file.parent_path());
    std::error_code error;
    if (!std::filesystem::exists(m_file, error)) {
        co_return std::nullopt;
    }
    // A file that others could read is not trusted to hold a session: it may have been planted.
    struct stat status; // read only once lstat has filled it
    if (::lstat(m_file.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || (status.st_mode & 077) != 0 ||
        status.st_uid != ::getuid()) {
        co_return std::nullopt;
    }
    co_return CognitoStoredTokens::parse(readFile(m_file));
}

QCoro::Task<> FileTokenStore::save(CognitoStoredTokens tokens) {
    std::error_code error;
    std::filesystem::create_directories(m_file.parent_path(), error);
    if (error) {
        throw FileSystemError("Cannot create the folder of the stored session", m_file.parent_path().string());
    }
    writeFileAtomically(m_file, tokens.serialize(), 0600);
    co_return;
}

QCoro::Task<> FileTokenStore::clear() {
    if (::unlink(m_file.c_str()) != 0 && errno != ENOENT) {
        const int code = errno;
        throw FileSystemError(std::string("Cannot remove the stored session (OS Error: ") + std::strerror(code) +
                                  ", errno = " + std::to_string(code) + ")",
                              m_file.string());
    }
    // An interrupted save's temporary holds the same tokens.
    removeTemporariesOf(m_file);
    co_return;
}

QCoro::Task<std::optional<CognitoStoredTokens>> MemoryTokenStore::load() {
    // A copy, so that the store keeps its tokens (co_return would move from the member).
    const std::optional<CognitoStoredTokens> tokens = m_tokens;
    co_return tokens;
}

QCoro::Task<> MemoryTokenStore::save(CognitoStoredTokens tokens) {
    m_tokens = std::move(tokens);
    co_return;
}

QCoro::Task<> MemoryTokenStore::clear() {
    m_tokens.reset();
    co_return;
}

} // namespace kelvara
