/*
 * Keeps the account's sign-in tokens in the system secret service through QtKeychain, and falls
 * back to a FileTokenStore once that service errs or stays silent past kKeychainTimeout; m_useFile
 * then stays set for the store's life. Every keychain call goes through runKeychainJob, which
 * turns a self-deleting job's finished signal into an answer bounded by the injected clock. A
 * marker file beside the session file records a sign-out whose keychain removal failed: while it
 * exists, load() only retries the removal, and a later successful removal or keychain write
 * deletes it.
 */
#include "cloud/keychain_token_store.h"

#include "core/async.h"
#include "core/atomic_file.h"
#include "core/error.h"

#if KELVARA_HAVE_QTKEYCHAIN
#include <qt6keychain/keychain.h>
#endif

namespace kelvara {
namespace {

#if KELVARA_HAVE_QTKEYCHAIN
// Outcome of one job: its error code, plus the stored text only for a successful read.
struct KeychainAnswer {
    QKeychain::Error error{QKeychain::NoError};
    std::string text{};
};

enum class KeychainOperation {
    read,
    write,
    remove
};

// Starts one read, write or delete job on the entry named by `service` and kKey and waits for its
// finished signal; only a write uses `text`, and a job that never finishes ends in the
// TimeoutError that callers treat as an absent secret service.
[[nodiscard]] QCoro::Task<KeychainAnswer> runKeychainJob(KeychainOperation operation, std::string service,
                                                         std::string text, Clock& clock) {
    QKeychain::Job* job = nullptr;
    const auto name = QString::fromStdString(service);
    if (operation == KeychainOperation::read) {
        job = new QKeychain::ReadPasswordJob(name);
    } else if (operation == KeychainOperation::write) {
        auto* write = new QKeychain::WritePasswordJob(name);
        write->setTextData(QString::fromStdString(text));
        job = write;
    } else {
        job = new QKeychain::DeletePasswordJob(name);
    }
    // Overwrites this coroutine's own copy of the secret with zero bytes once the job has been
    // given it, so the plain text does not stay in this frame while the job runs.
    text.assign(text.size(), '\0');
    job->setKey(KeychainTokenStore::kKey);
    job->setAutoDelete(true);
    Deferred<KeychainAnswer> answer;
    // The job deletes itself after `finished`; its result is read inside the signal.
    QObject::connect(job, &QKeychain::Job::finished, job, [answer](QKeychain::Job* done) mutable {
        KeychainAnswer result{done->error(), {}};
        // Write and delete answers, and failed reads, carry no text.
        if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(done); read && done->error() == QKeychain::NoError) {
            result.text = read->textData().toStdString();
        }
        answer.resolve(std::move(result));
    });
    job->start();
    // The wait is measured on the injected clock (3000 ms), so a test can move time forward
    // instead of waiting.
    auto withTimeoutTask = withTimeout(awaitDeferred(answer), KeychainTokenStore::kKeychainTimeout,
                                       "The secret service did not answer", clock);
    co_return co_await std::move(withTimeoutTask);
}
#endif

} // namespace

// The marker is the fallback path plus ".keychain-stale", e.g. session.json becomes
// session.json.keychain-stale in the same folder.
KeychainTokenStore::KeychainTokenStore(std::filesystem::path fallbackFile, std::string service, Clock& clock)
    : m_file(fallbackFile), m_staleMarker(fallbackFile.string() + ".keychain-stale"), m_service(std::move(service)),
      m_clock(clock) {
#if !KELVARA_HAVE_QTKEYCHAIN
    // Built without QtKeychain, the store is file-only from the start.
    m_useFile = true;
#endif
}

QCoro::Task<std::optional<CognitoStoredTokens>> KeychainTokenStore::load() {
    // Keeps the store alive across each co_await below, even if its owner lets go meanwhile.
    const auto self = shared_from_this();
#if KELVARA_HAVE_QTKEYCHAIN
    std::error_code error;
    if (std::filesystem::exists(m_staleMarker, error)) {
        // A sign-out could not remove the entry: it is never restored, only removed.
        auto removeKeychainEntryTask = removeKeychainEntry();
        const bool removed = co_await std::move(removeKeychainEntryTask);
        if (removed) {
            forgetStaleMark();
        }
    } else if (!m_useFile) {
        try {
            auto runKeychainJobTask = runKeychainJob(KeychainOperation::read, m_service, std::string(), m_clock);
            const KeychainAnswer answer = co_await std::move(runKeychainJobTask);
            if (answer.error == QKeychain::NoError) {
                co_return CognitoStoredTokens::parse(answer.text);
            }
            // EntryNotFound keeps the secret service in use; any other error switches the store to
            // the file for good.
            if (answer.error != QKeychain::EntryNotFound) {
                m_useFile = true;
            }
        } catch (const TimeoutError&) {
            m_useFile = true;
        }
    }
#endif
    // Also after "not found": tokens saved while the secret service was away live in the file.
    auto loadTask = m_file.load();
    co_return co_await std::move(loadTask);
}

QCoro::Task<> KeychainTokenStore::save(CognitoStoredTokens tokens) {
    const auto self = shared_from_this();
#if KELVARA_HAVE_QTKEYCHAIN
    if (!m_useFile) {
        try {
            auto runKeychainJobTask = runKeychainJob(KeychainOperation::write, m_service, tokens.serialize(), m_clock);
            const KeychainAnswer answer = co_await std::move(runKeychainJobTask);
            if (answer.error == QKeychain::NoError) {
                // The entry is fresh now: it replaced whatever a failed sign-out left.
                forgetStaleMark();
                // A successful keychain write empties the file, so no older tokens remain there
                // for a later fallback to load.
                auto clearTask = m_file.clear();
                co_await std::move(clearTask);
                co_return;
            }
        } catch (const TimeoutError&) {}
        // Reached after a write error or a time-out: these tokens and all later ones go to the
        // file.
        m_useFile = true;
    }
#endif
    auto saveTask = m_file.save(std::move(tokens));
    co_await std::move(saveTask);
}

QCoro::Task<> KeychainTokenStore::clear() {
    const auto self = shared_from_this();
#if KELVARA_HAVE_QTKEYCHAIN
    // Marked first: should the removal below fail, the next start still finds the session ended.
    const bool marked = markEntryStale();
    auto removeKeychainEntryTask = removeKeychainEntry();
    const bool removed = co_await std::move(removeKeychainEntryTask);
    auto clearTask = m_file.clear();
    co_await std::move(clearTask);
    // After a successful removal the marker is no longer needed; a failed removal with a written
    // marker still counts as a recorded sign-out and throws nothing.
    if (removed) {
        forgetStaleMark();
    } else if (!marked) {
        throw FileSystemError("Cannot record the sign-out: the secret service kept the session and the marker "
                              "could not be written",
                              m_staleMarker.string());
    }
#else
    auto clearTask = m_file.clear();
    co_await std::move(clearTask);
#endif
}

// A missing entry counts as removed; an error or a time-out switches the store to the file and
// yields false.
QCoro::Task<bool> KeychainTokenStore::removeKeychainEntry() {
    const auto self = shared_from_this();
#if KELVARA_HAVE_QTKEYCHAIN
    // Tried even after an earlier failure: the entry may predate it.
    try {
        auto runKeychainJobTask = runKeychainJob(KeychainOperation::remove, m_service, std::string(), m_clock);
        const KeychainAnswer answer = co_await std::move(runKeychainJobTask);
        if (answer.error == QKeychain::NoError || answer.error == QKeychain::EntryNotFound) {
            co_return true;
        }
    } catch (const TimeoutError&) {}
    m_useFile = true;
    co_return false;
#else
    co_return true;
#endif
}

// Creates the folder, then writes the marker atomically with owner-only permissions (0600); any
// std::exception becomes false, which clear() uses to decide whether the sign-out is recorded.
bool KeychainTokenStore::markEntryStale() {
    try {
        std::filesystem::create_directories(m_staleMarker.parent_path());
        writeFileAtomically(m_staleMarker, "The account signed out; the secret service entry is stale.\n", 0600);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void KeychainTokenStore::forgetStaleMark() {
    std::error_code ignored;
    std::filesystem::remove(m_staleMarker, ignored);
}

// The account store lives at <folder>/account/session.json, with the default service name and the
// system clock.
std::shared_ptr<CognitoTokenStore> makeAccountTokenStore(const std::filesystem::path& folder) {
    return std::make_shared<KeychainTokenStore>(folder / "account" / "session.json");
}

} // namespace kelvara
