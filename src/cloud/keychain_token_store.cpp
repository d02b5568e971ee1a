#include "cloud/keychain_token_store.h"

#include "core/async.h"

#if KELVARA_HAVE_QTKEYCHAIN
#include <qt6keychain/keychain.h>
#endif

namespace kelvara {
namespace {

#if KELVARA_HAVE_QTKEYCHAIN
struct KeychainAnswer {
    QKeychain::Error error{QKeychain::NoError};
    std::string text{};
};

enum class KeychainOperation { read, write, remove };

QCoro::Task<KeychainAnswer> awaitAnswer(Deferred<KeychainAnswer> answer) {
    co_return co_await answer;
}

QCoro::Task<KeychainAnswer> runKeychainJob(KeychainOperation operation, std::string service, std::string text) {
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
    text.assign(text.size(), '\0');
    job->setKey(KeychainTokenStore::kKey);
    job->setAutoDelete(true);
    Deferred<KeychainAnswer> answer;
    // The job deletes itself after `finished`; its result is read inside the signal.
    QObject::connect(job, &QKeychain::Job::finished, job, [answer](QKeychain::Job* done) mutable {
        KeychainAnswer result{done->error(), {}};
        if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(done); read && done->error() == QKeychain::NoError) {
            result.text = read->textData().toStdString();
        }
        answer.resolve(std::move(result));
    });
    job->start();
    co_return co_await withTimeout(awaitAnswer(answer), KeychainTokenStore::kKeychainTimeout,
                                   "The secret service did not answer");
}
#endif

} // namespace

KeychainTokenStore::KeychainTokenStore(std::filesystem::path fallbackFile, std::string service)
    : m_file(std::move(fallbackFile)), m_service(std::move(service)) {
#if !KELVARA_HAVE_QTKEYCHAIN
    m_useFile = true;
#endif
}

QCoro::Task<std::optional<CognitoStoredTokens>> KeychainTokenStore::load() {
    const auto self = shared_from_this();
#if KELVARA_HAVE_QTKEYCHAIN
    if (!m_useFile) {
        try {
            const KeychainAnswer answer = co_await runKeychainJob(KeychainOperation::read, m_service, {});
            if (answer.error == QKeychain::NoError) {
                co_return CognitoStoredTokens::parse(answer.text);
            }
            if (answer.error != QKeychain::EntryNotFound) {
                m_useFile = true;
            }
        } catch (const TimeoutError&) {
            m_useFile = true;
        }
    }
#endif
    // Also after "not found": tokens saved while the secret service was away live in the file.
    co_return co_await m_file.load();
}

QCoro::Task<> KeychainTokenStore::save(CognitoStoredTokens tokens) {
    const auto self = shared_from_this();
#if KELVARA_HAVE_QTKEYCHAIN
    if (!m_useFile) {
        try {
            const KeychainAnswer answer = co_await runKeychainJob(KeychainOperation::write, m_service, tokens.serialize());
            if (answer.error == QKeychain::NoError) {
                co_await m_file.clear();
                co_return;
            }
        } catch (const TimeoutError&) {
        }
        m_useFile = true;
    }
#endif
    co_await m_file.save(std::move(tokens));
}

QCoro::Task<> KeychainTokenStore::clear() {
    const auto self = shared_from_this();
#if KELVARA_HAVE_QTKEYCHAIN
    if (!m_useFile) {
        try {
            const KeychainAnswer answer = co_await runKeychainJob(KeychainOperation::remove, m_service, {});
            if (answer.error != QKeychain::NoError && answer.error != QKeychain::EntryNotFound) {
                m_useFile = true;
            }
        } catch (const TimeoutError&) {
            m_useFile = true;
        }
    }
#endif
    co_await m_file.clear();
}

std::shared_ptr<CognitoTokenStore> makeAccountTokenStore(const std::filesystem::path& folder) {
    return std::make_shared<KeychainTokenStore>(folder / "account" / "session.json");
}

} // namespace kelvara
